corvanta_module(log DEPS corvanta_text corvanta_redaction spdlog::spdlog TEST_DEPS date::date)
