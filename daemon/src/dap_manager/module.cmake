# dap_manager: debug sessions, each a Debug Adapter Protocol adapter run as a
# child process whose framed output becomes debugger events.
corvanta_module(dap_manager DEPS corvanta_daemon_ownership corvanta_process corvanta_protocol corvanta_json corvanta_files corvanta_log Boost::headers
                PCH net TEST_DEPS corvanta_testkit corvanta_runtime)
