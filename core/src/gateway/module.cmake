# gateway: the client of the maker's model gateway (bearer token, credit
# balance, provider proxy, authenticated JSON posts, images, live-session
# exchanges) and its cached model catalogue, for every part that talks to it.
corvanta_module(gateway DEPS corvanta_http corvanta_json corvanta_crypto corvanta_runtime corvanta_log
  corvanta_text corvanta_config Boost::headers)
corvanta_json_records(corvanta_gateway ${CMAKE_CURRENT_LIST_DIR}/gateway.schema
  corvanta::gateway corvanta/gateway/gateway_records.h)
