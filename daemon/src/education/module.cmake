# Learning and school: quizzes (written by a model through the gateway, or
# the built-in seed bank), answers and progress, age-tiered explanations,
# learning paths and certifications, and the class, assignment, student and
# child-activity requests relayed to the backend account service.
corvanta_module(education DEPS corvanta_daemon_state corvanta_daemon_kid_protections corvanta_daemon_content_filter
  corvanta_daemon_costs corvanta_database corvanta_gateway corvanta_http corvanta_json corvanta_log corvanta_protocol
  corvanta_crypto corvanta_text
  TEST_DEPS corvanta_testkit_daemon)
