# enterprise: CIDR allow-lists, the key ring and its rotation, and the
# audit log's JSON Lines export, in memory and free of storage and network.
corvanta_module(enterprise DEPS corvanta_crypto corvanta_json corvanta_log)
