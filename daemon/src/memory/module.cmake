# Project memories and rules: the memory store, the project-folder rule,
# the memory and rules requests and the extraction of memories from chats.
corvanta_module(memory DEPS corvanta_daemon_state corvanta_protocol corvanta_agent corvanta_database corvanta_mcp corvanta_toolbox corvanta_qa_tools corvanta_project_registry
                corvanta_json corvanta_files corvanta_text corvanta_crypto corvanta_log corvanta_runtime
                TEST_DEPS corvanta_testkit_daemon)
if(TARGET daemon_memory_tests)
  target_compile_definitions(daemon_memory_tests PRIVATE
    CORVANTA_MEMORY_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/../../tests/memory/golden")
endif()
