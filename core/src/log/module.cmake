corvanta_module(log DEPS spdlog::spdlog TEST_DEPS date::date)
