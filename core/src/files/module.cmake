corvanta_module(files)
