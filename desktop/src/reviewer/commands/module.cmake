# reviewer/commands: the code reviewer's desktop commands of a local review,
# the fleet insights and the reviewer's credentials. The review itself is the
# reviewer library's; these check the arguments and credentials, start the
# review in the background and carry its events to the front end.
corvanta_module(reviewer/commands DEPS corvanta-reviewer corvanta_agent corvanta_credentials corvanta_json
  corvanta_crypto corvanta_files corvanta_log corvanta_runtime corvanta_text corvanta_database
  ${RE2_LINK_LIBRARIES} Boost::headers
  TEST_DEPS corvanta_desktop_app corvanta_testkit)
target_include_directories(${CORVANTA_MODULE_TARGET} PRIVATE ${RE2_INCLUDE_DIRS})
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/reviewer_args.schema
  corvanta::desktop::reviewer::commands "reviewer/commands/reviewer_args.h")
