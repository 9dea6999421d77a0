corvanta_module(json DEPS corvanta_files corvanta_text)
