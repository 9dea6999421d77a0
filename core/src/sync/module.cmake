# sync: the cloud-sync manager (SyncManager): the device's sync state, the
# passphrase's key and the encrypted snapshot of sessions and settings. The
# daemon's sync requests (daemon/src/sync, corvanta::daemon::sync) use it.
corvanta_module(sync DEPS corvanta_crypto corvanta_json corvanta_text)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/sync_records.schema
  corvanta::sync corvanta/sync/sync_records.h)
