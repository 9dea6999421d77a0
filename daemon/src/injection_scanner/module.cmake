# The prompt-injection scan of chat messages: three character checks and
# three fixed pattern sets (PCRE2, Unicode white space and word boundaries).
corvanta_module(injection_scanner DEPS corvanta_json corvanta_text)
