# task_tools: the chat orchestrator's task and agent-delegation tools
# (namespace agent::chat_orchestrator) over the task store, the tracker and
# the changelog. Apart from agent/ because the task store's module builds on
# agent's records: agent's dispatcher calls these arms and names this library
# for its users' link lines (agent/module.cmake), not for its own build.
corvanta_module(task_tools DEPS corvanta_agent corvanta_persistence corvanta_crypto corvanta_log corvanta_runtime)
# The libraries below build on agent and are built before this one: they
# keep only the dependencies their build needs, so agent's link-time
# reference to this library does not make them wait for it (a cycle).
set_target_properties(corvanta_persistence corvanta_bots PROPERTIES OPTIMIZE_DEPENDENCIES ON)
