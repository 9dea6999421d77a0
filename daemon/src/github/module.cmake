# github: the GitHub REST client (base address and web host read at each
# request), its operations and the records it reads of GitHub's answers
# and of the `gh` tool's output.
corvanta_module(github DEPS corvanta_http corvanta_json corvanta_text
                TEST_DEPS corvanta_testkit)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/github_records.schema
  corvanta::daemon::github github/github_records.h)
