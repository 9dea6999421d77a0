# bots: the stored definition of a sidekick bot (BotConfig) with its
# policies, limits, schedule and context sources, its JSON forms, the text
# forms of its enumerations and its validation; and the bot secret vault's
# key (from the machine's key file) and cipher.
corvanta_module(bots DEPS corvanta_json corvanta_text corvanta_crypto corvanta_credentials corvanta_files)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/bot_records.schema
  corvanta::bots corvanta/bots/bot_records.h)
