# cloud_client: the clients of the maker's cloud services (the sandbox
# service that runs cloud bots), used by the daemon and the desktop program.
corvanta_module(cloud_client DEPS corvanta_http corvanta_json corvanta_text fmt::fmt)
corvanta_json_records(corvanta_cloud_client ${CMAKE_CURRENT_LIST_DIR}/sandbox_records.schema
  corvanta::cloud_client corvanta/cloud_client/sandbox_records.h)
corvanta_json_records(corvanta_cloud_client ${CMAKE_CURRENT_LIST_DIR}/control_records.schema
  corvanta::cloud_client corvanta/cloud_client/control_records.h)
