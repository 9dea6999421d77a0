corvanta_module(http DEPS CURL::libcurl)
