# database: the state database (state.db): its migration steps, chat
# sessions and messages, settings, token counters and cron runs.
corvanta_module(database DEPS corvanta_sqlite corvanta_redaction corvanta_files corvanta_log corvanta_text corvanta_json corvanta_runtime)
if(TARGET core_database_tests)
  # the expected schema of a new state database, one fact a line
  target_compile_definitions(core_database_tests PRIVATE
    CORVANTA_STATE_SCHEMA_GOLDEN="${CMAKE_CURRENT_LIST_DIR}/../../tests/database/state_schema.golden")
endif()

# The scripts that make a new state.db and a new orchestration.db at once,
# made at build time by running each database's migration steps (the
# program checks that its script makes the same file as the steps).
add_executable(corvanta_new_file_scripts ${CMAKE_CURRENT_LIST_DIR}/gen/new_file_scripts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schema.cpp ${CMAKE_CURRENT_LIST_DIR}/../persistence/schema.cpp)
target_include_directories(corvanta_new_file_scripts PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(corvanta_new_file_scripts PRIVATE corvanta_sqlite)
set(CORVANTA_NEW_FILE_SCRIPTS ${CMAKE_CURRENT_BINARY_DIR}/new_file_scripts)
add_custom_command(
  OUTPUT ${CORVANTA_NEW_FILE_SCRIPTS}/state.cpp ${CORVANTA_NEW_FILE_SCRIPTS}/orchestration.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVANTA_NEW_FILE_SCRIPTS}
  COMMAND corvanta_new_file_scripts ${CORVANTA_NEW_FILE_SCRIPTS}/state.cpp ${CORVANTA_NEW_FILE_SCRIPTS}/orchestration.cpp
  DEPENDS corvanta_new_file_scripts
  COMMENT "Making the scripts of new state and orchestration databases"
  VERBATIM)
target_sources(${CORVANTA_MODULE_TARGET} PRIVATE ${CORVANTA_NEW_FILE_SCRIPTS}/state.cpp)
