# reviewer_enterprise_commands: an organisation administrator's commands
# (SSO settings and sign-in test, SCIM tokens, the audit-log export, data
# residency, the IP allow-list, key rotation) and EnterpriseState, the
# settings they keep in memory.
corvanta_module(reviewer_enterprise_commands DEPS corvanta_json corvanta_http corvanta_files corvanta_text
  corvanta_log corvanta_crypto corvanta_database corvanta_sqlite corvanta_reviewer_enterprise corvanta_reviewer_store
  TEST_DEPS corvanta_desktop_app corvanta_testkit)
corvanta_json_records(corvanta_desktop_reviewer_enterprise_commands ${CMAKE_CURRENT_LIST_DIR}/enterprise_args.schema
  corvanta::desktop::reviewer_enterprise_commands "reviewer_enterprise_commands/enterprise_args.h")
find_package(ZLIB REQUIRED)
target_link_libraries(corvanta_desktop_reviewer_enterprise_commands PUBLIC ZLIB::ZLIB)
