# reviewer_phase3_commands: the reviewer's commands on stored findings and
# an organisation's custom rules: rules kept in the state database, feedback
# on findings, suggested fixes applied on a new git branch, and a question
# about one finding answered by the LLM.
corvanta_module(reviewer_phase3_commands DEPS corvanta-reviewer corvanta_agent corvanta_database corvanta_sqlite
  corvanta_json corvanta_http corvanta_process corvanta_crypto corvanta_files corvanta_text corvanta_log
  TEST_DEPS corvanta_desktop_app corvanta_testkit)
corvanta_json_records(corvanta_desktop_reviewer_phase3_commands ${CMAKE_CURRENT_LIST_DIR}/phase3_args.schema
  corvanta::desktop::reviewer_phase3_commands "reviewer_phase3_commands/phase3_args.h")
