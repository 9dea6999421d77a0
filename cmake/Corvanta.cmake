# Shared build helpers.
#
# A library is cut into modules so that one module's change rebuilds and
# relinks only what depends on it. A module is a folder src/<name>/ with a
# module.cmake file that calls corvanta_module(); its public headers live in
# include/corvanta/<name>/ and its tests in tests/<name>/*_test.cpp.

# Precompiled headers. Parsing the standard library, fmt, spdlog and Asio's
# coroutine header costs seconds in every translation unit, so four shared
# precompiled headers are each built once and reused by every target:
#   corvanta_pch        libraries
#   corvanta_pch_net    the few libraries that speak TCP or run children
#                       (Beast, Process): corvanta_module(... PCH net)
#   corvanta_pch_tests  test programs (adds GoogleTest), at the tests' level
#                       (CORVANTA_TEST_CODE_LEVEL below)
#   corvanta_pch_programs  benchmarks and the tests' own programs (the bridge
#                       host): the tests' headers at the tree's level
# GCC takes a precompiled header only when it was built with the same
# -fPIC/-fPIE and when every macro defined while building it is defined the
# same way where it is used. Hence each owner is a target of the same kind as
# its users (a library, or a test program), defines nothing beyond what every
# user gets (the global definitions, corvanta_pch_defs, GoogleTest's for
# tests), and a mismatch is an error (-Werror=invalid-pch) rather than a
# silent fall-back to parsing everything again. A target-specific definition
# is fine when no header of the set looks at it.
set(CORVANTA_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory>
  <mutex> <optional> <string> <string_view> <unordered_map> <utility>
  <variant> <vector> <fmt/format.h> "${CMAKE_CURRENT_LIST_DIR}/fmt_in_library.h"
  <spdlog/logger.h> <boost/asio/awaitable.hpp>)
set(CORVANTA_PCH_NET_HEADERS ${CORVANTA_PCH_HEADERS}
  <boost/asio/as_tuple.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/use_awaitable.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>
  <boost/process/v2/process.hpp> <boost/process/v2/stdio.hpp>)
set(CORVANTA_PCH_TESTS_HEADERS ${CORVANTA_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)

# The test programs build at -O1 in an optimised build, the libraries and
# programs they test at the tree's level. A test unit's code runs once per
# case, and at -O3 most of its compile time went on inlining and unrolling
# it and the templates it instantiates (the standard library's, fmt's,
# GoogleTest's for its own types); at -O1 the test programs compile in
# about a third less time. The code under test is the libraries' own
# objects; only what a product header defines inline is built into a test
# at -O1 too, the same code at another level. A precompiled header keeps
# the level it was built at for what it defines, so the tests' own is built
# at theirs and the other programs that use their headers have one at the
# tree's.
set(CORVANTA_TEST_CODE_LEVEL $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)

# What the shared headers need defined, given to each of their users.
add_library(corvanta_pch_defs INTERFACE)
target_link_libraries(corvanta_pch_defs INTERFACE fmt::fmt)
target_compile_definitions(corvanta_pch_defs INTERFACE
  $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_COMPILE_DEFINITIONS>)

# Only GCC takes one precompiled header in targets whose definitions differ
# (clang refuses it); other compilers get one per target.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(CORVANTA_PCH_SHARED ON)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Werror=invalid-pch>)
else()
  set(CORVANTA_PCH_SHARED OFF)
endif()

if(CORVANTA_PCH_SHARED)
  foreach(kind pch pch_net)
    add_library(corvanta_${kind} STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
    target_link_libraries(corvanta_${kind} PRIVATE corvanta_pch_defs Boost::headers Threads::Threads)
  endforeach()
  target_precompile_headers(corvanta_pch PRIVATE ${CORVANTA_PCH_HEADERS})
  target_precompile_headers(corvanta_pch_net PRIVATE ${CORVANTA_PCH_NET_HEADERS})
  set(kinds)
  if(CORVANTA_TESTS)
    list(APPEND kinds tests programs)
  elseif(CORVANTA_BENCH)
    list(APPEND kinds programs)
  endif()
  foreach(kind IN LISTS kinds)
    add_executable(corvanta_pch_${kind} ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
    target_link_libraries(corvanta_pch_${kind} PRIVATE corvanta_pch_defs Boost::headers Threads::Threads
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_precompile_headers(corvanta_pch_${kind} PRIVATE ${CORVANTA_PCH_TESTS_HEADERS})
  endforeach()
  if(CORVANTA_TESTS)
    target_compile_options(corvanta_pch_tests PRIVATE ${CORVANTA_TEST_CODE_LEVEL})
  endif()
endif()

# corvanta_use_pch(<target> <pch|pch_net|pch_tests|pch_programs>): the target
# compiles with that shared precompiled header (a test program's at the
# tests' level).
function(corvanta_use_pch target kind)
  target_link_libraries(${target} PRIVATE corvanta_pch_defs)
  if(kind STREQUAL "pch_tests")
    target_compile_options(${target} PRIVATE ${CORVANTA_TEST_CODE_LEVEL})
  endif()
  if(CORVANTA_PCH_SHARED)
    target_precompile_headers(${target} REUSE_FROM corvanta_${kind})
  elseif(kind STREQUAL "pch_net")
    target_precompile_headers(${target} PRIVATE ${CORVANTA_PCH_NET_HEADERS})
  elseif(kind MATCHES "^pch_(tests|programs)$")
    target_precompile_headers(${target} PRIVATE ${CORVANTA_PCH_TESTS_HEADERS})
  else()
    target_precompile_headers(${target} PRIVATE ${CORVANTA_PCH_HEADERS})
  endif()
endfunction()

# corvanta_module(<name> [DEPS targets...] [TEST_DEPS targets...] [PCH net] [NO_PCH])
#   Builds the static library corvanta_<name> (corvanta_<library>_<name>
#   outside core) from src/<name>/**.cpp of the current library folder and,
#   when tests exist (tests/<name>/*_test.cpp), the test program
#   <library>_<name>_tests registered with CTest. A name may name a folder
#   inside an area's folder ("reviewer/billing": src/reviewer/billing/,
#   target corvanta_desktop_reviewer_billing, tests
#   desktop_reviewer_billing_tests); the area itself is then no module, as
#   its sources would take in every one of its modules' sources. A module
#   without sources (headers only) is an interface library. A library without an include/ folder (a program's, like the
#   daemon's) keeps its headers beside the sources: src/ is then public.
#   PCH net: the module's sources use Beast or Process (see above).
#   The target's name is returned in CORVANTA_MODULE_TARGET.
function(corvanta_module name)
  cmake_parse_arguments(M "NO_PCH" "PCH" "DEPS;TEST_DEPS" ${ARGN})
  # the library folder is what precedes src/<name>/ in this file's folder
  set(module_tail "/src/${name}")
  string(LENGTH "${CMAKE_CURRENT_LIST_DIR}" dir_length)
  string(LENGTH "${module_tail}" tail_length)
  math(EXPR lib_length "${dir_length} - ${tail_length}")
  set(tail "")
  if(lib_length GREATER 0)
    string(SUBSTRING "${CMAKE_CURRENT_LIST_DIR}" ${lib_length} -1 tail)
  endif()
  if(NOT tail STREQUAL module_tail)
    message(FATAL_ERROR
      "corvanta_module(${name}) belongs in src/${name}/module.cmake, not in ${CMAKE_CURRENT_LIST_DIR}")
  endif()
  string(SUBSTRING "${CMAKE_CURRENT_LIST_DIR}" 0 ${lib_length} lib_dir)
  get_filename_component(lib_name ${lib_dir} NAME)
  string(REPLACE "/" "_" flat_name ${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${lib_dir}/src/${name}/*.cpp)
  # a module's gen/ holds the programs that make its generated sources
  list(FILTER srcs EXCLUDE REGEX "/src/${name}/gen/")
  if(lib_name STREQUAL "core")
    set(target corvanta_${flat_name})
  else()
    set(target corvanta_${lib_name}_${flat_name})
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
    if(M_PCH STREQUAL "net")
      corvanta_use_pch(${target} pch_net)
    elseif(M_PCH)
      message(FATAL_ERROR "corvanta_module(${name}): unknown PCH set '${M_PCH}'")
    elseif(NOT M_NO_PCH)
      corvanta_use_pch(${target} pch)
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
      corvanta_test(${lib_name}_${flat_name}_tests ${tests} DEPS ${target} ${M_TEST_DEPS})
    endif()
  endif()
endfunction()

# corvanta_quiet_string_warnings(<target>): GCC 12, optimising, reports
# reads and writes past the end, and overlapping copies, from inside
# <string>'s own inlined code when a test moves a std::string into a vector
# or joins literals (the bound it names is past half the address space). No
# test indexes a buffer itself, so these are false there; the libraries and
# programs keep these warnings.
function(corvanta_quiet_string_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds
                                             -Wno-restrict)
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/tests_compiled_alone.cmake)

# corvanta_test(<name> sources... DEPS targets...): a GoogleTest program,
# each test registered with CTest. A test may take 120 s, three times that
# on a sanitizer build, whose programs run several times slower.
function(corvanta_test name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} corvanta_testkit GTest::gtest GTest::gmock GTest::gtest_main)
  corvanta_use_pch(${name} pch_tests)
  corvanta_quiet_string_warnings(${name})
  # A test program compiles its files eight to a unit: each file alone
  # compiled GoogleTest's, fmt's and the fixtures' templates again, nearly
  # half of what the tests cost to build. The libraries and programs under
  # test compile file by file as before. GCC reports a class of one file that
  # uses a type of that file's anonymous namespace as if the file were a header
  # shared by several units (-Wsubobject-linkage); in a unit of whole source
  # files, each taken once, that report is false.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  foreach(src IN LISTS T_UNPARSED_ARGUMENTS)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(rel IN_LIST CORVANTA_TESTS_COMPILED_ALONE)
      set_source_files_properties(${src} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  set(limit 120)
  if(CORVANTA_SANITIZE)
    set(limit 360)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${limit} ENVIRONMENT "CORVANTA_BUILD_DIR=${CMAKE_BINARY_DIR}")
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

# The files of every program and shared library defined in `dir` and the
# folders beneath it, as generator expressions, into `out`.
function(corvanta_linked_files out dir)
  set(files)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      list(APPEND files "$<TARGET_FILE:${t}>")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    corvanta_linked_files(below ${sub})
    list(APPEND files ${below})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
