# sidekick: the bots' engine: the model client with provider fallback, the
# agent loop and its memory, tool-call execution with the injection scan and
# the MCP client, and the built-in tools (tools/).
corvanta_module(sidekick DEPS corvanta_agent corvanta_http corvanta_json corvanta_process corvanta_runtime
                corvanta_log corvanta_text PkgConfig::PCRE2 PCH net)
