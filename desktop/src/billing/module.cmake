# billing: the organisation billing of the code reviewer, in the desktop
# only: the billing service's client, the audit rows of billing actions
# (hash-chained per organisation) and the monthly review usage, all on the
# state database ~/.corvanta/state.db.
corvanta_module(billing DEPS corvanta_json corvanta_http corvanta_files corvanta_text corvanta_log
  corvanta_crypto corvanta_database corvanta_sqlite TEST_DEPS corvanta_testkit)
