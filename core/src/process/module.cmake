# process: the one child-process runner (model CLIs, shells, git, dev servers).
corvanta_module(process DEPS corvanta_files Boost::headers PCH net)
