# deploy: deploy jobs and their history, the hosting providers behind one
# interface (create_provider), the deploy requests' handlers and the
# deployment task that follows a deploy to its end.
corvanta_module(deploy DEPS corvanta_daemon_state corvanta_daemon_events corvanta_protocol corvanta_http corvanta_json
                corvanta_files corvanta_config corvanta_crypto corvanta_text corvanta_log corvanta_runtime corvanta_cloud_client corvanta_gateway corvanta_process Boost::headers
                TEST_DEPS corvanta_testkit_daemon)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/history_records.schema
  corvanta::daemon::deploy deploy/history_records.h)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/provider_records.schema
  corvanta::daemon::deploy deploy/provider_records.h)
