if(NOT TARGET ICU::uc)
  find_package(ICU REQUIRED COMPONENTS uc)
endif()
# sidekick: the sidekick engine of the bots; tools/ holds the built-in tools
# that a bot's model calls (files, search, shell, git, canvas, web, chat
# history, project context, page designer).
corvanta_module(sidekick PCH net DEPS corvanta_agent corvanta_config corvanta_database corvanta_json corvanta_text corvanta_files
                corvanta_process corvanta_http corvanta_runtime corvanta_crypto corvanta_log ICU::uc)
