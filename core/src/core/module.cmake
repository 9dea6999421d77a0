# core: the cloud-sync manager (sync_manager/): the device's sync state, the
# passphrase's key and the encrypted snapshot of sessions and settings.
corvanta_module(core DEPS corvanta_crypto corvanta_json corvanta_text)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/sync_manager/sync_records.schema
  corvanta::core::sync_manager corvanta/core/sync_records.h)
