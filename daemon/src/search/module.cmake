# search: the workspace search engine, its back ends (full-text index on
# SQLite FTS5, file content, symbols, the hosted service), the search file
# watcher, and the logic of the search and web-search requests.
if(NOT TARGET ICU::uc)
  find_package(ICU REQUIRED COMPONENTS uc)
endif()
corvanta_module(search DEPS corvanta_daemon_state corvanta_redaction corvanta_database corvanta_mcp corvanta_toolbox corvanta_qa_tools corvanta_sqlite corvanta_http corvanta_json
                corvanta_text corvanta_files corvanta_process corvanta_git_runner corvanta_log corvanta_runtime corvanta_persistence
                corvanta_project_registry corvanta_protocol corvanta_plans corvanta_credentials ICU::uc
                TEST_DEPS corvanta_testkit_daemon)
