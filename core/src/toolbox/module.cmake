# toolbox: the chat orchestrator's built-in tool catalogue and its search.
corvanta_module(toolbox DEPS corvanta_tool_table corvanta_log corvanta_text corvanta_json)
