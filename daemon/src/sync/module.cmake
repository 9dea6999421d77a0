# sync: cloud sync (push of the encrypted snapshot, devices, conflicts and
# the sync switches), the saved list of remote MCP servers with their OAuth
# sign-in address, and the gateway usage totals from the cost ledger.
corvanta_module(sync DEPS corvanta_daemon_state corvanta_daemon_costs corvanta_sync corvanta_protocol corvanta_http
  corvanta_json corvanta_crypto corvanta_text corvanta_log corvanta_database corvanta_persistence corvanta_config
  corvanta_agent corvanta_gateway
  TEST_DEPS corvanta_testkit_daemon)
