# repo_indexer: the repository index (walk, per-language extraction with the
# fixed PCRE2 patterns, index runs, clusters, the analysis requests), the
# four index requests and the repository map of a chat turn.
corvanta_module(repo_indexer DEPS corvanta_daemon_state corvanta_daemon_events corvanta_protocol
                corvanta_project_registry corvanta_context corvanta_crypto corvanta_files corvanta_text
                corvanta_log corvanta_runtime corvanta_daemon_search PkgConfig::PCRE2
                TEST_DEPS corvanta_testkit_daemon)
