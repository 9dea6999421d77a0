corvanta_module(json DEPS corvanta_files corvanta_text)
if(TARGET core_json_tests)
  corvanta_json_records(core_json_tests ${CMAKE_CURRENT_LIST_DIR}/../../tests/json/probe_records.schema
                        corvanta::json::test "json_test/probe_records.h")
endif()
