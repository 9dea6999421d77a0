# core: the core library's own services. database/ holds the state database
# (state.db): its migration steps, chat sessions and messages, settings,
# token counters and cron runs.
if(NOT TARGET ICU::uc)
  find_package(ICU REQUIRED COMPONENTS uc)
endif()
corvanta_module(core DEPS corvanta_sqlite corvanta_files corvanta_log corvanta_text ICU::uc)
