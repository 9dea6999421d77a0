# text: UTF-8 checks and repair, Unicode white-space trimming, quoted forms
# for messages, whole-file UTF-8 reads and RFC 3339 times.
corvanta_module(text DEPS corvanta_files date::date)
