# crypto: random bytes and UUIDs, SHA-256, HMAC, Base64 and constant-time
# comparison, on OpenSSL.
corvanta_module(crypto DEPS OpenSSL::Crypto Boost::headers)
