# context: what the chat handler puts into a turn's system prompt about the
# project; repo_map ranks the project's source files against the user's
# message and lists their declarations.
corvanta_module(context DEPS corvanta_agent corvanta_files corvanta_text)
