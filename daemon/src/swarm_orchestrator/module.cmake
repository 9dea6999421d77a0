# swarm_orchestrator: agents for the tasks whose dependencies complete.
corvanta_module(swarm_orchestrator DEPS corvanta_daemon_agent_dispatcher corvanta_daemon_events
                corvanta_agent corvanta_task_tools corvanta_protocol corvanta_runtime corvanta_log corvanta_text Boost::headers
                TEST_DEPS corvanta_testkit)
