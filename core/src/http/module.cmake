corvanta_module(http DEPS corvanta_runtime CURL::libcurl Boost::headers)
