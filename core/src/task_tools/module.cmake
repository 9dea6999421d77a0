# task_tools: the chat orchestrator's task and agent-delegation tools
# (namespace agent::chat_orchestrator) over the task store, the tracker and
# the changelog. Apart from agent/ because the task store's module builds on
# agent's records; agent's dispatcher calls these arms, so a program links
# this library after corvanta_agent (the tests name it again for that).
corvanta_module(task_tools DEPS corvanta_agent corvanta_persistence corvanta_crypto corvanta_log corvanta_runtime
                TEST_DEPS corvanta_agent corvanta_task_tools)
