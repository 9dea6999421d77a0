# toolbox: the toolbox registry of named tools (built-in entries, custom
# entries in toolbox_registry.json, drafts) that clients browse.
corvanta_module(toolbox DEPS corvanta_json corvanta_files corvanta_config corvanta_log)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/registry_records.schema
  corvanta::daemon::toolbox toolbox/registry_records.h)
