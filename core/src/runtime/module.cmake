# runtime: the asynchronous runtime, the blocking pool, channels, the async
# mutex, the read-write lock, the semaphore, cancellation tokens and the race of an
# operation against one, the clock, and the exit after an answer.
corvanta_module(runtime DEPS Boost::headers)
