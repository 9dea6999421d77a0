# core: the core library's own services. database/ holds the state database
# (state.db): its migration steps, chat sessions and messages, settings,
# token counters and cron runs. mcp/ holds the MCP server configuration
# (mcp_config.json, launch checks, test start, the model CLI's settings),
# toolbox/ the chat orchestrator's built-in tool catalogue and qa_tools/ the
# QA tools' tunnel table.
if(NOT TARGET ICU::uc)
  find_package(ICU REQUIRED COMPONENTS uc)
endif()
corvanta_module(core DEPS corvanta_sqlite corvanta_files corvanta_log corvanta_text ICU::uc
  corvanta_json corvanta_process corvanta_runtime)
if(TARGET core_core_tests)
  # the expected schema of a new state database, one fact a line
  target_compile_definitions(core_core_tests PRIVATE
    CORVANTA_STATE_SCHEMA_GOLDEN="${CMAKE_CURRENT_LIST_DIR}/../../tests/core/database/state_schema.golden")
endif()
corvanta_json_records(corvanta_core ${CMAKE_CURRENT_LIST_DIR}/mcp/mcp_records.schema
  corvanta::core::mcp corvanta/core/mcp/mcp_records.h)
