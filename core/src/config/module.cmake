# config: the daemon's JSON files in ~/.corvanta besides the registries:
# config.json, providers.json, and the loading of all four at start-up; and
# the list of every environment variable and tunable (environment_list.cpp).
# ICU maps the domain names of URLs (UTS #46)
if(NOT TARGET ICU::uc)
  find_package(ICU REQUIRED COMPONENTS uc)
endif()
corvanta_module(config DEPS corvanta_project_registry corvanta_runtime corvanta_process corvanta_json corvanta_files corvanta_log
  corvanta_text date::date Boost::headers ICU::uc)
corvanta_json_records(corvanta_config ${CMAKE_CURRENT_LIST_DIR}/config.schema
  corvanta::config corvanta/config/config_records.h)
corvanta_json_records(corvanta_config ${CMAKE_CURRENT_LIST_DIR}/providers.schema
  corvanta::config corvanta/config/provider_records.h)
