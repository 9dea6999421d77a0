# The local token, the JWT secret and the check of a client's credentials.
corvanta_module(auth DEPS corvanta_crypto corvanta_http corvanta_files corvanta_json corvanta_log corvanta_redaction corvanta_runtime
                corvanta_text)
corvanta_json_records(corvanta_daemon_auth ${CMAKE_CURRENT_LIST_DIR}/claims.schema
  corvanta::daemon::auth auth/claims_records.h)
