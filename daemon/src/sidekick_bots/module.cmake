# sidekick_bots: the request handlers of the sidekick bots: the engines, the
# stored definitions with their folders, the secret vault and its audit,
# message history, log files, content, metrics and tool-call decisions, and
# the bot sessions (their runs, event consumer, canvas relay and run
# configuration). Named apart from core's bots (the stored definition) and
# the engine's sidekick loop.
corvanta_module(sidekick_bots DEPS corvanta_protocol corvanta_bots corvanta_sidekick corvanta_persistence
                corvanta_daemon_state corvanta_daemon_events corvanta_daemon_cron_scheduler corvanta_daemon_costs corvanta_daemon_search
                corvanta_daemon_checkpoints_context corvanta_daemon_kid_protections
                corvanta_config corvanta_project_registry corvanta_runtime corvanta_log corvanta_crypto corvanta_text
                corvanta_files date::date Boost::headers
                TEST_DEPS corvanta_testkit_daemon corvanta_testkit)
