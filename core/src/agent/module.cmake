if(NOT TARGET ICU::uc)
  find_package(ICU REQUIRED COMPONENTS uc)
endif()
# agent: what the agents work on. task_tracker/ holds the Task record that
# the task tools, agent workers, mission control and the task store exchange.
corvanta_module(agent DEPS corvanta_tool_table corvanta_database corvanta_mcp corvanta_toolbox corvanta_qa_tools corvanta_json corvanta_text corvanta_crypto corvanta_runtime corvanta_sqlite corvanta_files
                corvanta_log corvanta_http corvanta_process corvanta_git_runner ICU::uc ${RE2_LINK_LIBRARIES} PkgConfig::LUA
                TEST_DEPS corvanta_persistence)
# The dispatcher's task and delegation arms live in task_tools/, which builds
# on the task store, whose module builds on agent's records: linked for
# agent's users, never built before agent.
target_link_libraries(${CORVANTA_MODULE_TARGET} INTERFACE corvanta_task_tools)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/task_tracker/task_records.schema
  corvanta::agent::task_tracker corvanta/agent/task_tracker/task_records.h)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/executors/api_records.schema
  corvanta::agent::executors corvanta/agent/executors/api_records.h)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/executors/claude/content_blocks.schema
  corvanta::agent::executors::claude corvanta/agent/executors/claude/content_blocks.h)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/executors/claude/stream_records.schema
  corvanta::agent::executors::claude corvanta/agent/executors/claude/stream_records.h)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/memory/memory_records.schema
  corvanta::agent::memory corvanta/agent/memory/memory_records.h)
