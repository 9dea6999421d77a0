# Chat sessions: listing, creating, run state, fork, export, import and
# pinned messages, over the orchestration sessions and the state database.
corvanta_module(sessions DEPS corvanta_daemon_state corvanta_daemon_events corvanta_daemon_memory corvanta_protocol
                corvanta_persistence corvanta_agent corvanta_database corvanta_mcp corvanta_toolbox corvanta_qa_tools corvanta_project_registry corvanta_json corvanta_text
                corvanta_crypto corvanta_log corvanta_runtime corvanta_daemon_search
                TEST_DEPS corvanta_testkit_daemon corvanta_sqlite)
if(TARGET daemon_sessions_tests)
  target_compile_definitions(daemon_sessions_tests PRIVATE
    CORVANTA_SESSIONS_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/../../tests/sessions/golden")
endif()
