corvanta_module(protocol DEPS corvanta_json)

# The records, their readers and writers and the variant tables are generated
# from the schema files; an edit of a schema file or of the generator rebuilds
# them.
set(protocol_dir ${CMAKE_CURRENT_LIST_DIR})
set(protocol_gen ${CMAKE_CURRENT_BINARY_DIR}/protocol_gen)
file(GLOB protocol_schemas CONFIGURE_DEPENDS ${protocol_dir}/schema/*.schema)
set(protocol_outputs
  ${protocol_gen}/include/corvanta/protocol/records.h
  ${protocol_gen}/include/corvanta/protocol/record_io.h
  ${protocol_gen}/include/corvanta/protocol/kinds.h
  ${protocol_gen}/include/corvanta/protocol/data.h
  ${protocol_gen}/src/records.cpp
  ${protocol_gen}/src/tables.cpp
  ${protocol_gen}/tests/generated_roundtrip_test.cpp)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${protocol_outputs}
  COMMAND Python3::Interpreter ${protocol_dir}/gen/generate.py ${protocol_dir}/schema
          ${protocol_gen}/include ${protocol_gen}/src ${protocol_gen}/tests
  DEPENDS ${protocol_dir}/gen/generate.py ${protocol_schemas}
  COMMENT "Generating the message records from the schema"
  VERBATIM)
add_custom_target(corvanta_protocol_generate DEPENDS ${protocol_outputs})
target_sources(corvanta_protocol PRIVATE ${protocol_gen}/src/records.cpp ${protocol_gen}/src/tables.cpp)
target_include_directories(corvanta_protocol PUBLIC ${protocol_gen}/include)
add_dependencies(corvanta_protocol corvanta_protocol_generate)
if(TARGET core_protocol_tests)
  target_sources(core_protocol_tests PRIVATE ${protocol_gen}/tests/generated_roundtrip_test.cpp)
endif()
