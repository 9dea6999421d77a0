# rules: the repository's reviewer.yaml, its defaults and the ignore test.
corvanta_module(rules DEPS corvanta_reviewer_error yaml-cpp ${RE2_LINK_LIBRARIES})
target_include_directories(${CORVANTA_MODULE_TARGET} PRIVATE ${RE2_INCLUDE_DIRS})
