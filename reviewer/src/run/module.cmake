# run: the review of one pull request, from the rules file to the events.
corvanta_module(run DEPS corvanta_reviewer_error corvanta_reviewer_diff corvanta_reviewer_rules
  corvanta_reviewer_engine corvanta_reviewer_store corvanta_reviewer_post corvanta_runtime corvanta_json
  corvanta_log corvanta_crypto corvanta_database Boost::headers
  TEST_DEPS corvanta_process)
