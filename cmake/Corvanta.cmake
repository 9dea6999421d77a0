# Shared build helpers.
#
# A library is cut into modules so that one module's change rebuilds and
# relinks only what depends on it. A module is a folder src/<name>/ with a
# module.cmake file that calls corvanta_module(); its public headers live in
# include/corvanta/<name>/ and its tests in tests/<name>/*_test.cpp.

set(CORVANTA_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory>
  <mutex> <optional> <string> <string_view> <unordered_map> <utility>
  <variant> <vector> <fmt/format.h>)

# corvanta_module(<name> [DEPS targets...] [TEST_DEPS targets...] [NO_PCH])
#   Builds the static library corvanta_<name> (corvanta_<library>_<name>
#   outside core) from src/<name>/**.cpp of the current library folder and,
#   when tests exist, the test program <library>_<name>_tests registered
#   with CTest. A module without sources (headers only) is an interface
#   library. A library without an include/ folder (a program's, like the
#   daemon's) keeps its headers beside the sources: src/ is then public.
#   The target's name is returned in CORVANTA_MODULE_TARGET.
function(corvanta_module name)
  cmake_parse_arguments(M "NO_PCH" "" "DEPS;TEST_DEPS" ${ARGN})
  get_filename_component(lib_dir ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
  get_filename_component(lib_name ${lib_dir} NAME)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${lib_dir}/src/${name}/*.cpp)
  if(lib_name STREQUAL "core")
    set(target corvanta_${name})
  else()
    set(target corvanta_${lib_name}_${name})
  endif()
  if(EXISTS ${lib_dir}/include)
    set(public_include ${lib_dir}/include)
  else()
    set(public_include ${lib_dir}/src)
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${public_include} PRIVATE ${lib_dir}/src)
    target_link_libraries(${target} PUBLIC ${M_DEPS} fmt::fmt Threads::Threads)
    if(NOT M_NO_PCH)
      target_precompile_headers(${target} PRIVATE ${CORVANTA_PCH_HEADERS})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${public_include})
    target_link_libraries(${target} INTERFACE ${M_DEPS} fmt::fmt Threads::Threads)
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVANTA_MODULES_${lib_name} ${target})
  set(CORVANTA_MODULE_TARGET ${target} PARENT_SCOPE)

  if(CORVANTA_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${lib_dir}/tests/${name}/*_test.cpp)
    if(tests)
      corvanta_test(${lib_name}_${name}_tests ${tests} DEPS ${target} ${M_TEST_DEPS})
    endif()
  endif()
endfunction()

# corvanta_test(<name> sources... DEPS targets...): a GoogleTest program,
# each test registered with CTest.
function(corvanta_test name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} corvanta_testkit GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} PRIVATE ${CORVANTA_PCH_HEADERS} <gtest/gtest.h>)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 120 ENVIRONMENT "CORVANTA_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# corvanta_library_modules(<library> <out-var>): every module target of a library.
function(corvanta_library_modules lib out)
  get_property(mods GLOBAL PROPERTY CORVANTA_MODULES_${lib})
  set(${out} ${mods} PARENT_SCOPE)
endfunction()

# corvanta_json_records(<target> <schema> <namespace> <header>)
#   Any module that reads or writes JSON records (files, provider bodies,
#   stream lines, JSON columns) declares them in a schema of record, enum and
#   extern lines and gets them generated into <namespace>, by the same rules
#   and error texts as the message records: struct X, read_x(value, out, err,
#   expecting), write_x_object(out, x). <header> is the include name of the
#   generated header ("corvanta/config/provider_records.h").
function(corvanta_json_records target schema namespace header)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_filename_component(stem ${schema} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/json_records/${target})
  set(generator ${PROJECT_SOURCE_DIR}/core/src/protocol/gen/generate.py)
  add_custom_command(
    OUTPUT ${out}/include/${header} ${out}/src/${stem}.cpp
    COMMAND Python3::Interpreter ${generator} --records ${schema} ${namespace} ${header}
            ${out}/include/${header} ${out}/src/${stem}.cpp
    DEPENDS ${generator} ${schema}
    COMMENT "Generating the records of ${schema}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out}/src/${stem}.cpp ${out}/include/${header})
  target_include_directories(${target} PUBLIC ${out}/include)
endfunction()
