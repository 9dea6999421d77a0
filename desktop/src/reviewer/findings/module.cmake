# reviewer/findings: the reviewer's commands on stored findings and an
# organisation's custom rules: rules kept in the state database, feedback on
# findings, suggested fixes applied on a new git branch, and a question about
# one finding answered by the LLM.
corvanta_module(reviewer/findings DEPS corvanta-reviewer corvanta_agent corvanta_database corvanta_sqlite
  corvanta_json corvanta_http corvanta_process corvanta_crypto corvanta_files corvanta_text corvanta_log
  TEST_DEPS corvanta_desktop_app corvanta_testkit)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/findings_args.schema
  corvanta::desktop::reviewer::findings "reviewer/findings/findings_args.h")
