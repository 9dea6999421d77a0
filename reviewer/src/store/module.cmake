# store: the review jobs, their findings and the usage events in the state
# database.
corvanta_module(store DEPS corvanta_database corvanta_sqlite corvanta_files corvanta_crypto corvanta_text
  corvanta_log SQLiteCpp)
