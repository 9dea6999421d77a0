# credentials: the credential store (password items keyed by a service and an
# account) behind a small interface: an encrypted file store in ~/.corvanta,
# and an in-memory one for tests.
corvanta_module(credentials DEPS corvanta_files PkgConfig::SODIUM)
