# reviewer/enterprise: an organisation administrator's commands (SSO
# settings and sign-in test, SCIM tokens, the audit-log export, data
# residency, the IP allow-list, key rotation) and EnterpriseState, the
# settings they keep in memory.
corvanta_module(reviewer/enterprise DEPS corvanta_json corvanta_http corvanta_files corvanta_text
  corvanta_log corvanta_crypto corvanta_database corvanta_sqlite corvanta_reviewer_enterprise corvanta_reviewer_store
  TEST_DEPS corvanta_desktop_app corvanta_testkit)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/enterprise_args.schema
  corvanta::desktop::reviewer::enterprise "reviewer/enterprise/enterprise_args.h")
find_package(ZLIB REQUIRED)
target_link_libraries(${CORVANTA_MODULE_TARGET} PUBLIC ZLIB::ZLIB)
