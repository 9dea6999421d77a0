# post: the GitHub pull-request client (metadata, changed files, inline comments).
corvanta_module(post DEPS corvanta_reviewer_error corvanta_http corvanta_json corvanta_log Boost::headers)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/github_records.schema
  corvanta::reviewer::post corvanta/reviewer/post/github_records.h)
