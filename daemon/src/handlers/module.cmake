# handlers: chat turns (chat/: a message's intake, the turn and its stream,
# tool-call approvals, the canvas and workflow bridges, history, titles,
# redaction of secret values), called by the router's chat arm; the request
# handlers of the MCP servers (mcp/), slash commands (slash_commands/), and
# tool-use hooks and the session event log (hooks/), called by the router's
# toolbox family arm; the dev servers (dev_server/),
# called by its dev_servers arm beside the builds (build/); the changelog
# (changelog/), called by its projects arm; terminals and the debugger
# (terminals/), called by its terminals arm.
corvanta_module(handlers DEPS corvanta_daemon_state corvanta_daemon_events corvanta_database corvanta_mcp corvanta_toolbox corvanta_qa_tools corvanta_protocol
                corvanta_project_registry corvanta_json corvanta_files corvanta_log corvanta_text corvanta_runtime corvanta_daemon_search
                corvanta_agent corvanta_task_tools corvanta_daemon_agent_dispatcher corvanta_daemon_costs
                corvanta_daemon_injection_scanner corvanta_daemon_loop_guard corvanta_gateway corvanta_context
                corvanta_daemon_memory corvanta_daemon_checkpoints_context corvanta_daemon_vault corvanta_daemon_github corvanta_crypto corvanta_daemon_testflow_manager corvanta_daemon_dev_server
                corvanta_daemon_kid_protections
                corvanta_daemon_build_runner
                corvanta_daemon_pty_manager corvanta_daemon_dap_manager
                corvanta_tts_engine corvanta_tts_wav
                TEST_DEPS corvanta_testkit_daemon)
