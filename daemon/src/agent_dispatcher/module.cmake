# agent_dispatcher: the registry of running agents, the channels between a
# run and whoever supervises it, and the operations on an agent by its id.
corvanta_module(agent_dispatcher DEPS corvanta_runtime corvanta_log corvanta_text Boost::headers
  TEST_DEPS corvanta_testkit)
