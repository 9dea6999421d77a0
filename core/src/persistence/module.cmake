# persistence: the orchestration database (orchestration.db) behind a pool of
# connections, the error value its stores throw, and the stores of sessions,
# tasks with their audit log, the changelog and checkpoints.
corvanta_module(persistence DEPS corvanta_agent corvanta_bots corvanta_sqlite corvanta_files corvanta_log corvanta_text corvanta_json)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/session_records.schema
  corvanta::persistence corvanta/persistence/session_records.h)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/testflow_records.schema
  corvanta::persistence::testflow_store corvanta/persistence/testflow_records.h)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/log_entry.schema
  corvanta::persistence corvanta/persistence/log_entry_records.h)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/changelog_records.schema
  corvanta::persistence corvanta/persistence/changelog_records.h)
# the script of a new orchestration.db, made with the state database's (database/module.cmake)
target_sources(${CORVANTA_MODULE_TARGET} PRIVATE ${CORVANTA_NEW_FILE_SCRIPTS}/orchestration.cpp)
