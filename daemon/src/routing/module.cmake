# The request router: one arm per request kind, each calling its family's handler.
corvanta_module(routing DEPS corvanta_daemon_state corvanta_daemon_repo_indexer corvanta_protocol corvanta_log corvanta_runtime Boost::headers
                corvanta_daemon_gateway_requests corvanta_daemon_vault corvanta_daemon_security_scanner corvanta_daemon_search
                corvanta_daemon_checkpoints_context corvanta_daemon_costs
                corvanta_daemon_handlers corvanta_daemon_toolbox
                corvanta_daemon_memory corvanta_daemon_sessions
                corvanta_daemon_design_analyzer
                corvanta_daemon_deploy
                corvanta_daemon_comms
                corvanta_daemon_sync
                corvanta_daemon_cloud_relay
                corvanta_cloud_client
                corvanta_daemon_prompts
                corvanta_daemon_kid_protections
                corvanta_daemon_education
                corvanta_daemon_messaging
                corvanta_daemon_cron_scheduler
                corvanta_daemon_meetings
                corvanta_daemon_sidekick_bots
                TEST_DEPS corvanta_testkit_daemon)
