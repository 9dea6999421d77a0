# error: ReviewError, the one error of the reviewer engine.
corvanta_module(error)
