# Checkpoints, approvals, the autonomy mode, context status, compaction,
# cache statistics and key bindings: the handlers' logic over the checkpoint
# store, the state database and the event bus.
corvanta_module(checkpoints_context DEPS corvanta_protocol corvanta_persistence corvanta_database corvanta_mcp corvanta_toolbox corvanta_qa_tools corvanta_json
                corvanta_text corvanta_log corvanta_daemon_state corvanta_daemon_events
                TEST_DEPS corvanta_testkit_daemon corvanta_sqlite)
