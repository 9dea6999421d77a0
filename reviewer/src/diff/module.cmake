# diff: the unified diff parser (git's extended form).
corvanta_module(diff DEPS corvanta_reviewer_error corvanta_text TEST_DEPS corvanta_process)
