# process: the one child-process runner (model CLIs, shells, git, dev servers).
corvanta_module(process DEPS Boost::headers PCH net)
