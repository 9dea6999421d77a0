# project_registry: the user's projects (project_registry.json) and their
# display colours (project_colors.json) in ~/.corvanta.
corvanta_module(project_registry DEPS corvanta_crypto corvanta_json corvanta_files corvanta_text Boost::headers)
corvanta_json_records(corvanta_project_registry ${CMAKE_CURRENT_LIST_DIR}/project_registry.schema
  corvanta::project_registry corvanta/project_registry/registry_records.h)
corvanta_json_records(corvanta_project_registry ${CMAKE_CURRENT_LIST_DIR}/project_colors.schema
  corvanta::project_registry corvanta/project_registry/colors_records.h)
