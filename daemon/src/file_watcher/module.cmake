# file_watcher: the trigger folder, where any local program drops a prompt
# as a .md or .txt file that clients receive as TriggerFileDetected.
corvanta_module(file_watcher DEPS corvanta_daemon_state corvanta_daemon_events corvanta_protocol corvanta_crypto
                corvanta_text corvanta_files corvanta_log corvanta_runtime Boost::headers
                TEST_DEPS corvanta_testkit)
