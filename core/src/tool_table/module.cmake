# tool_table: the one table of tools that every dispatcher, the limits, the
# policy, the approvals and the output limits read (no dependencies: the
# toolbox, the agents and the bots all build on it).
corvanta_module(tool_table NO_PCH TEST_DEPS corvanta_sidekick corvanta_agent corvanta_toolbox)
