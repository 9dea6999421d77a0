# websocket: one WebSocket stream (TCP or TLS, client or server) with Beast's
# templates compiled once, behind a header that includes no Beast.
find_package(OpenSSL REQUIRED)
corvanta_module(websocket PCH net DEPS Boost::headers OpenSSL::SSL OpenSSL::Crypto)
