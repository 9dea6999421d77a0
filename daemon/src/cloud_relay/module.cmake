# The relay WebSocket to each cloud sandbox: the user's input out, the bot's
# output, costs, errors and end in as events. Boost.URL is compiled into
# corvanta_config.
find_package(OpenSSL REQUIRED)
corvanta_module(cloud_relay PCH net DEPS corvanta_daemon_events corvanta_protocol corvanta_runtime corvanta_log
                corvanta_json corvanta_config corvanta_websocket Boost::headers OpenSSL::SSL OpenSSL::Crypto
                TEST_DEPS corvanta_testkit_daemon)
