# config: the daemon's JSON files in ~/.corvanta besides the registries:
# config.json, providers.json, and the loading of all four at start-up.
corvanta_module(config DEPS corvanta_project_registry corvanta_runtime corvanta_json corvanta_files corvanta_log corvanta_text date::date Boost::headers)
