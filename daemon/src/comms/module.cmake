# comms: the client of the maker's comms service (CommsRelay), the offline
# queue of chat messages that could not be sent (OfflineBuffer), and the
# table of the comms requests' calls.
corvanta_module(comms DEPS corvanta_protocol corvanta_http corvanta_json corvanta_files corvanta_text
  corvanta_crypto corvanta_log corvanta_runtime
  TEST_DEPS corvanta_testkit_daemon)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/comms_records.schema
  corvanta::daemon::comms comms/comms_records.h)
