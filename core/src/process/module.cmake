# process: the one child-process runner (model CLIs, shells, git, dev servers).
corvanta_module(process DEPS Boost::headers)
# Boost.Process v2 takes paths as std::filesystem here; Boost.Filesystem is not linked.
target_compile_definitions(corvanta_process PRIVATE BOOST_PROCESS_USE_STD_FS)
