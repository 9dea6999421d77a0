# messaging: the Telegram and Discord notification bridges, session
# presence, the relay of tool-use decisions and the session event log.
corvanta_module(messaging DEPS corvanta_daemon_state corvanta_daemon_events corvanta_database corvanta_persistence
                corvanta_credentials corvanta_http corvanta_json corvanta_log corvanta_protocol corvanta_runtime
                corvanta_text
                TEST_DEPS corvanta_testkit_daemon corvanta_testkit)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/bridge_records.schema
  corvanta::daemon::messaging messaging/bridge_records.h)
