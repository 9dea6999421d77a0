corvanta_module(log DEPS corvanta_text spdlog::spdlog TEST_DEPS date::date)
