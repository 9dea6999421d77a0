# DaemonState: the record through which handlers reach the daemon's parts.
corvanta_module(state DEPS corvanta_daemon_auth corvanta_daemon_events corvanta_config
                corvanta_project_registry corvanta_runtime corvanta_daemon_loop_guard
                corvanta_daemon_prompts)
