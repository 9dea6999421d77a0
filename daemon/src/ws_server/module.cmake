# The WebSocket API: connections, authentication, subscriptions and replay.
corvanta_module(ws_server DEPS corvanta_daemon_routing corvanta_daemon_state corvanta_daemon_auth
                corvanta_daemon_events corvanta_crypto corvanta_protocol corvanta_json corvanta_log corvanta_runtime
                corvanta_text corvanta_tts_engine Boost::headers TEST_DEPS corvanta_http corvanta_testkit_daemon PCH net)
