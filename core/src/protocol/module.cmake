corvanta_module(protocol DEPS corvanta_json corvanta_bots)

# The records, their readers and writers and the variant tables are generated
# from the schema files: one header and one source file per family (a schema
# file), and the shared tables, which name no record. An edit of one schema
# file rewrites only the outputs whose text changes, so typing a family
# rebuilds that family's files and whatever includes its header.
set(protocol_dir ${CMAKE_CURRENT_LIST_DIR})
set(protocol_gen ${CMAKE_CURRENT_BINARY_DIR}/protocol_gen)
# CORVANTA_PROTOCOL_SCHEMA_DIR builds the protocol from another schema folder
# (the stress schema of scripts/stress-schema); the schema files in the tree
# otherwise.
set(CORVANTA_PROTOCOL_SCHEMA_DIR "${protocol_dir}/schema" CACHE PATH "Folder of the message schema files")
set(protocol_schema_dir ${CORVANTA_PROTOCOL_SCHEMA_DIR})
file(GLOB protocol_schemas CONFIGURE_DEPENDS ${protocol_schema_dir}/*.schema)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(protocol_outputs
  ${protocol_gen}/include/corvanta/protocol/kinds.h
  ${protocol_gen}/include/corvanta/protocol/records.h
  ${protocol_gen}/src/tables.cpp)
set(protocol_sources ${protocol_gen}/src/tables.cpp)
set(protocol_tests)
foreach(schema IN LISTS protocol_schemas)
  get_filename_component(family ${schema} NAME_WE)
  list(APPEND protocol_outputs
    ${protocol_gen}/include/corvanta/protocol/${family}.h
    ${protocol_gen}/src/${family}.cpp
    ${protocol_gen}/tests/generated_${family}_test.cpp)
  list(APPEND protocol_sources ${protocol_gen}/src/${family}.cpp)
  list(APPEND protocol_tests ${protocol_gen}/tests/generated_${family}_test.cpp)
endforeach()
add_custom_command(
  OUTPUT ${protocol_outputs}
  COMMAND Python3::Interpreter ${protocol_dir}/gen/generate.py ${protocol_schema_dir}
          ${protocol_gen}/include ${protocol_gen}/src ${protocol_gen}/tests
  DEPENDS ${protocol_dir}/gen/generate.py ${protocol_schemas}
  COMMENT "Generating the message records from the schema"
  VERBATIM)
add_custom_target(corvanta_protocol_generate DEPENDS ${protocol_outputs})
target_sources(corvanta_protocol PRIVATE ${protocol_sources})
target_include_directories(corvanta_protocol PUBLIC ${protocol_gen}/include)
add_dependencies(corvanta_protocol corvanta_protocol_generate)
if(TARGET core_protocol_tests)
  target_sources(core_protocol_tests PRIVATE ${protocol_tests})
endif()
if(TARGET core_protocol_tests)
  # the generator serving a module outside the message layer
  corvanta_json_records(core_protocol_tests ${protocol_dir}/../../tests/protocol/document_records.schema
                        corvanta::protocol::test "protocol_test/document_records.h")
endif()
if(CORVANTA_TESTS)
  # every event kind has a sender in the programs' sources unless its schema
  # line is marked unsent, and a marked one has none
  add_test(NAME Protocol.EveryEventKindIsSentUnlessMarkedUnsent
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/core/tests/protocol/event_senders_check.py
                   ${PROJECT_SOURCE_DIR})
endif()
