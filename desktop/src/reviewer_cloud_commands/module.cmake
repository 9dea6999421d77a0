# reviewer_cloud_commands: the desktop commands that page through an
# organisation's review jobs in the state database, show one and cancel one
# (a local review still running stops before its next file).
corvanta_module(reviewer_cloud_commands DEPS corvanta-reviewer corvanta_database corvanta_json corvanta_log
  TEST_DEPS corvanta_desktop_app corvanta_desktop_reviewer corvanta_testkit corvanta_sqlite)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/cloud_args.schema
  corvanta::desktop::reviewer_cloud_commands "reviewer_cloud_commands/cloud_args.h")
