corvanta_module(engine DEPS corvanta_tts_error corvanta_tts_tokenizer corvanta_tts_voices corvanta_tts_wav
                corvanta_tts_model_cache corvanta_log ${CMAKE_DL_LIBS})
if(EXISTS ${CORVANTA_ONNXRUNTIME_DIR}/include/onnxruntime_c_api.h)
  target_include_directories(corvanta_tts_engine SYSTEM PRIVATE ${CORVANTA_ONNXRUNTIME_DIR}/include)
  target_compile_definitions(corvanta_tts_engine PRIVATE CORVANTA_HAVE_ONNXRUNTIME_HEADERS=1)
else()
  message(WARNING "ONNX Runtime headers not found in ${CORVANTA_ONNXRUNTIME_DIR}: run scripts/setup; speech will not load")
endif()
