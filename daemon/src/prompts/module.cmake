# prompts: the prompt library (kept in ~/.corvanta/prompt_library.json), the
# plugin registry (memory only), chat folders and cowork pairing (both in
# the state database's settings), answered by the router's prompts arm.
corvanta_module(prompts DEPS corvanta_database corvanta_protocol corvanta_json corvanta_text corvanta_files
                corvanta_config corvanta_crypto corvanta_runtime corvanta_log
                TEST_DEPS corvanta_testkit_daemon)
