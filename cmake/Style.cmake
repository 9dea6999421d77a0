# The style checks of scripts/format: every C++ file git tracks in the style
# of .clang-format, the front end in the style of its .prettierrc.json, and
# ESLint without findings; and a test that each check fails on a fault
# planted in a temporary checkout. A missing tool fails the check with a
# message that says so (scripts/setup installs them).
find_program(CORVANTA_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT CORVANTA_PYTHON3)
  find_program(CORVANTA_PYTHON3 python3 REQUIRED)
endif()
if(NOT NODE)
  find_program(NODE node REQUIRED)
endif()
set(format ${CORVANTA_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/format --check)
# Prettier and ESLint keep each file's finding in the build tree, by its text:
# a run after a change reads the changed files only (a fresh tree reads all)
set(style_cache --cache ${CMAKE_BINARY_DIR}/style-cache)
add_test(NAME Style.EveryCppFileIsClangFormatted COMMAND ${format} cpp)
add_test(NAME Style.TheFrontEndIsPrettierFormatted COMMAND ${format} ${style_cache} web)
add_test(NAME Style.TheFrontEndHasNoESLintFindings COMMAND ${format} ${style_cache} lint)
add_test(NAME Style.EachCheckFailsOnAPlantedFault
         COMMAND ${CORVANTA_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/format_test.py ${CMAKE_SOURCE_DIR})
set_tests_properties(Style.EveryCppFileIsClangFormatted Style.TheFrontEndIsPrettierFormatted
                     Style.TheFrontEndHasNoESLintFindings Style.EachCheckFailsOnAPlantedFault
                     PROPERTIES TIMEOUT 120 ENVIRONMENT "NODE=${NODE}"
                                # each keeps a core busy: one of the "heavy" places
                                # (HEAVY_TESTS in the Makefile), started early
                                RESOURCE_GROUPS heavy:1 COST 30)
