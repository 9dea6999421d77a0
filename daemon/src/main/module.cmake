# Start-up: the command line, the ordered start-up steps and the entry point
# (main.cpp, built into the program, not into this module).
corvanta_module(main DEPS corvanta_daemon_auth corvanta_daemon_state corvanta_daemon_health
                corvanta_daemon_ws_server corvanta_daemon_gateway_requests corvanta_daemon_repo_indexer corvanta_daemon_search corvanta_daemon_costs corvanta_daemon_toolbox corvanta_daemon_handlers corvanta_daemon_memory corvanta_daemon_agent_worker corvanta_daemon_swarm_orchestrator corvanta_daemon_testflow_manager
                corvanta_daemon_deploy
                corvanta_daemon_comms
                corvanta_daemon_sync
                corvanta_daemon_kid_protections
                corvanta_daemon_messaging
                corvanta_daemon_cron_scheduler
                corvanta_daemon_file_watcher
                corvanta_daemon_sidekick_bots
                corvanta_tts_engine
                corvanta-core Boost::headers TEST_DEPS corvanta_http corvanta_testkit_daemon)
if(TARGET daemon_main_tests)
  # the README's first client is run as it stands in the tree
  target_compile_definitions(daemon_main_tests PRIVATE CORVANTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
