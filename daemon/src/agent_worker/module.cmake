# agent_worker: the body of every agent run the dispatcher starts (a Claude
# CLI session, another model CLI, or the harness loop with the
# orchestrator's tools), its engine and model, prompt and hand-over entries.
corvanta_module(agent_worker DEPS corvanta_daemon_agent_dispatcher corvanta_daemon_handlers corvanta_daemon_costs corvanta_daemon_state
  corvanta_daemon_events corvanta_agent corvanta_database corvanta_mcp corvanta_toolbox corvanta_qa_tools corvanta_config corvanta_protocol corvanta_project_registry
  corvanta_persistence corvanta_runtime corvanta_log corvanta_text Boost::headers
  TEST_DEPS corvanta_testkit_daemon corvanta_http)
