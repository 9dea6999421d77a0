# sidekick_bots: the request handlers of the sidekick bots (the engines so
# far). Named apart from core's bots (the stored definition) and the
# engine's sidekick loop.
corvanta_module(sidekick_bots DEPS corvanta_protocol corvanta_bots
                TEST_DEPS corvanta_testkit_daemon)
