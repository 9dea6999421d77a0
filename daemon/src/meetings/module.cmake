# Meetings of a project and their recordings, kept in the state database's
# settings table.
corvanta_module(meetings DEPS corvanta_database corvanta_protocol corvanta_json corvanta_crypto corvanta_log
  corvanta_text SQLiteCpp
  TEST_DEPS corvanta_testkit_daemon)
