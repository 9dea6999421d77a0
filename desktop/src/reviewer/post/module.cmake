# reviewer/post: reviewer_post_findings, which posts chosen findings of a
# kept review as inline comments on its GitHub pull request.
corvanta_module(reviewer/post DEPS corvanta-reviewer corvanta_desktop_reviewer_commands corvanta_database
  corvanta_json corvanta_log corvanta_runtime corvanta_text Boost::headers
  TEST_DEPS corvanta_desktop_app corvanta_testkit corvanta_sqlite)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/post_args.schema
  corvanta::desktop::reviewer::post "reviewer/post/post_args.h")
