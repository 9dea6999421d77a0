if(NOT TARGET ICU::uc)
  find_package(ICU REQUIRED COMPONENTS uc)
endif()
# sidekick: the bots' engine: the model client with provider fallback, the
# agent loop and its memory, tool-call execution with the injection scan and
# the MCP client, and the built-in tools (tools/: files, search, shell, git,
# canvas, web fetch, chat history, project context, page designer).
corvanta_module(sidekick DEPS corvanta_agent corvanta_config corvanta_database corvanta_http corvanta_json
                corvanta_process corvanta_runtime corvanta_log corvanta_text corvanta_files corvanta_crypto
                ICU::uc PCH net)
