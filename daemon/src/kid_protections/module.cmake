# Kid-account protections: the cells of the daemon-wide filter level, DNS
# policy, account profile and daily time limit; the account-type rule and
# what a kid or student profile switches on; the DNS policy client; the
# backend account service's calls; and the parental-control sync.
corvanta_module(kid_protections DEPS corvanta_agent corvanta_daemon_state corvanta_daemon_content_filter corvanta_daemon_costs
  corvanta_database corvanta_gateway corvanta_http corvanta_json corvanta_log corvanta_protocol corvanta_runtime corvanta_text
  Boost::headers
  TEST_DEPS corvanta_testkit_daemon)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/kid_records.schema
  corvanta::daemon::kid_protections kid_protections/kid_records.h)
