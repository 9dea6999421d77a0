# mcp: the MCP server configuration (mcp_config.json, launch checks, test
# start, the model CLI's settings).
corvanta_module(mcp DEPS corvanta_files corvanta_log corvanta_text corvanta_json corvanta_process corvanta_runtime)
corvanta_json_records(corvanta_mcp ${CMAKE_CURRENT_LIST_DIR}/mcp_records.schema
  corvanta::mcp corvanta/mcp/mcp_records.h)
