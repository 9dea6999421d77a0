# pty_manager: the terminals, shells on pseudo-terminals whose output is read
# on the runtime and sent as events.
corvanta_module(pty_manager DEPS corvanta_daemon_events corvanta_daemon_ownership corvanta_process corvanta_protocol corvanta_crypto corvanta_files corvanta_log Boost::headers
                PCH net TEST_DEPS corvanta_runtime)
