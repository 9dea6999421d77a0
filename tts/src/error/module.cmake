corvanta_module(error)
