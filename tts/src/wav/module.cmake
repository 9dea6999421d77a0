corvanta_module(wav DEPS corvanta_tts_error)
