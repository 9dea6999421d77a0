# The content filter of kid and supervised accounts: the two phrase tables,
# the text's normal form and the check; pure.
corvanta_module(content_filter DEPS corvanta_text)
