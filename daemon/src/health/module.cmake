# The local HTTP server on the health port: /health, /webhook, /shutdown.
corvanta_module(health DEPS corvanta_crypto corvanta_files corvanta_json corvanta_log corvanta_runtime corvanta_text Boost::headers)
