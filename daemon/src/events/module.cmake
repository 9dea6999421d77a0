# The daemon-wide event channel and the numbered replay log.
corvanta_module(events DEPS corvanta_protocol corvanta_runtime corvanta_log)
