# runtime: the asynchronous runtime, the blocking pool, channels, the async
# mutex and cancellation tokens.
corvanta_module(runtime DEPS Boost::headers)
