# designer: the page designer's commands. Designs live as JSON files inside
# the user's project; the model gateway turns prompts into node trees, and
# eight built-in templates stand in when no model is at hand.
corvanta_module(designer DEPS corvanta_agent corvanta_json corvanta_http corvanta_files corvanta_text corvanta_log
  corvanta_runtime corvanta_crypto corvanta_gateway Boost::headers TEST_DEPS corvanta_testkit)
corvanta_json_records(corvanta_desktop_designer ${CMAKE_CURRENT_LIST_DIR}/designer_records.schema
  corvanta::desktop::designer "designer/designer_records.h")
if(TARGET desktop_designer_tests)
  target_compile_definitions(desktop_designer_tests PRIVATE
    DESIGNER_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/../../tests/designer/golden")
endif()
