# The plugin security scan: a shallow clone of the plugin's repository,
# its source files matched against a fixed rule table, a score and a verdict.
corvanta_module(security_scanner DEPS corvanta_process corvanta_git_runner corvanta_protocol corvanta_files corvanta_text corvanta_log
                TEST_DEPS corvanta_testkit_daemon)
# RE2's library alone: its pkg-config flags carry -pthread, which defines
# _REENTRANT and would make the shared precompiled header unusable here
target_link_libraries(${CORVANTA_MODULE_TARGET} PUBLIC ${RE2_LINK_LIBRARIES})
