# The secret vault: secrets in the credential store by scope, their metadata
# in ~/.corvanta/vault-metadata.json, project manifests and KEY=VALUE import.
corvanta_module(vault DEPS corvanta_credentials corvanta_json corvanta_files corvanta_text corvanta_log
                corvanta_protocol corvanta_project_registry corvanta_runtime corvanta_daemon_state
                TEST_DEPS corvanta_testkit_daemon)
