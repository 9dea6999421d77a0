# project_registry: the user's projects (project_registry.json) and their
# display colours (project_colors.json) in ~/.corvanta.
corvanta_module(project_registry DEPS corvanta_crypto corvanta_json corvanta_files corvanta_text Boost::headers)
