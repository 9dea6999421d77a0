# database: the state database (state.db): its migration steps, chat
# sessions and messages, settings, token counters and cron runs.
corvanta_module(database DEPS corvanta_sqlite corvanta_files corvanta_log corvanta_text corvanta_json corvanta_runtime)
if(TARGET core_database_tests)
  # the expected schema of a new state database, one fact a line
  target_compile_definitions(core_database_tests PRIVATE
    CORVANTA_STATE_SCHEMA_GOLDEN="${CMAKE_CURRENT_LIST_DIR}/../../tests/database/state_schema.golden")
endif()
