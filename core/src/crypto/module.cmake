# crypto: random bytes and UUIDs, SHA-256, HMAC, Base64 and constant-time
# comparison and AES-256-GCM on OpenSSL; Argon2id on libsodium.
corvanta_module(crypto DEPS OpenSSL::Crypto PkgConfig::SODIUM Boost::headers)
