# The local HTTP server on the health port: /health, /webhook, /shutdown,
# /reviewer/gh/webhook.
# corvanta_config brings the compiled Boost.URL (absolute-form targets).
corvanta_module(health DEPS corvanta_daemon_reviewer corvanta_config corvanta_http corvanta_http_wire corvanta_crypto corvanta_files corvanta_json corvanta_log corvanta_runtime
                corvanta_text Boost::headers TEST_DEPS corvanta_http corvanta_testkit_daemon PCH net)
