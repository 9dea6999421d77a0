# testflow_manager: the daemon's test-flow runs. Starts a flow engine task
# per run on the runtime, turns its reports into events, stored rows and a
# search document, and keeps the per-test history of the flaky-test report.
corvanta_module(testflow_manager DEPS corvanta_daemon_state corvanta_daemon_events corvanta_daemon_search corvanta_testflow
                corvanta_persistence corvanta_crypto corvanta_protocol corvanta_process corvanta_runtime corvanta_log
                Boost::headers TEST_DEPS corvanta_testkit_daemon)
