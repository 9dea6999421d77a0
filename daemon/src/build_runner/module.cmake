# build_runner: one build-like run of a project folder (compile, tests, lint,
# type check, format): the kind from marker files, the tool's default
# command or a shell line, the child's output as lines, and the diagnostics
# parsed from it.
corvanta_module(build_runner DEPS corvanta_process corvanta_json corvanta_text corvanta_runtime Boost::headers
                TEST_DEPS corvanta_testkit)
