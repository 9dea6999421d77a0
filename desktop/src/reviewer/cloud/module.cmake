# reviewer/cloud: the desktop commands that page through an organisation's
# review jobs in the state database, show one and cancel one (a local review
# still running stops before its next file).
corvanta_module(reviewer/cloud DEPS corvanta-reviewer corvanta_database corvanta_json corvanta_log
  TEST_DEPS corvanta_desktop_app corvanta_desktop_reviewer_commands corvanta_testkit corvanta_sqlite)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/cloud_args.schema
  corvanta::desktop::reviewer::cloud "reviewer/cloud/cloud_args.h")
