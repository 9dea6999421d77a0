# The loop guard of chat turns: per-session tool-call history, repeated
# identical calls and two tools taking turns.
corvanta_module(loop_guard DEPS corvanta_text)
