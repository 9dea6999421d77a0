# Test files that compile alone, not in their program's units of eight (see
# corvanta_test): each defines, in its anonymous namespace, a helper or
# fixture under a name that another file of its program defines or imports
# too (answer, response, written, round_trip, Rig, kNow...). Two such files
# in one unit either fail to compile or, worse, a call of one resolves to the
# other's overload (a test of the message layer once read another file's
# `written`). A new test file that meets such a clash renames its helper,
# takes the shared one from its fixture header, or joins this list.
set(CORVANTA_TESTS_COMPILED_ALONE
  core/tests/agent/executors/claude_cli_e2e_test.cpp
  core/tests/agent/harness/conversation_test.cpp
  core/tests/crash_report/sentry_test.cpp
  core/tests/gateway/provider_routes_test.cpp
  core/tests/json/parse_test.cpp
  core/tests/process/run_test.cpp
  core/tests/protocol/build_messages_test.cpp
  core/tests/protocol/chat_records_test.cpp
  core/tests/protocol/cloud_bots_messages_test.cpp
  core/tests/protocol/git_messages_test.cpp
  core/tests/protocol/lookup_test.cpp
  core/tests/protocol/secret_fields_test.cpp
  core/tests/protocol/toolbox_messages_test.cpp
  core/tests/protocol/vault_records_test.cpp
  core/tests/testflow/generic_runner_test.cpp
  daemon/tests/checkpoints_context/checkpoints_context_daemon_test.cpp
  daemon/tests/checkpoints_context/crash_leftovers_daemon_test.cpp
  daemon/tests/checkpoints_context/revert_all_or_none_daemon_test.cpp
  daemon/tests/costs/ledger_test.cpp
  daemon/tests/costs/reports_test.cpp
  daemon/tests/gateway_requests/live_image_test.cpp
  daemon/tests/gateway_requests/one_shot_calls_daemon_test.cpp
  daemon/tests/handlers/chat/chat_daemon_test.cpp
  daemon/tests/handlers/chat/chat_rails_daemon_test.cpp
  daemon/tests/handlers/chat/delegation_daemon_test.cpp
  daemon/tests/handlers/chat/kept_secrets_daemon_test.cpp
  daemon/tests/handlers/chat/message_edits_daemon_test.cpp
  daemon/tests/handlers/chat/private_at_rest_daemon_test.cpp
  daemon/tests/handlers/approved_write_daemon_test.cpp
  daemon/tests/handlers/debugger_daemon_test.cpp
  daemon/tests/handlers/git_reach_daemon_test.cpp
  daemon/tests/handlers/dev_server_daemon_test.cpp
  daemon/tests/handlers/git_changes_daemon_test.cpp
  daemon/tests/handlers/git_counts_daemon_test.cpp
  daemon/tests/handlers/mission_control_daemon_test.cpp
  daemon/tests/handlers/plans_daemon_test.cpp
  daemon/tests/handlers/project_file_daemon_test.cpp
  daemon/tests/health/health_test.cpp
  daemon/tests/health/reviewer_webhook_daemon_test.cpp
  daemon/tests/repo_indexer/repo_index_daemon_test.cpp
  daemon/tests/search/search_daemon_test.cpp
  daemon/tests/search/symbol_test.cpp
  daemon/tests/search/watcher_test.cpp
  daemon/tests/ws_server/ws_daemon_test.cpp
  daemon/tests/ws_server/ws_server_test.cpp
  desktop/tests/reviewer/findings/rules_feedback_test.cpp
  desktop/tests/shell/chat_window_safety_test.cpp
  desktop/tests/shell/chromium_tools_test.cpp
  desktop/tests/shell/organisation_chromium_test.cpp
  desktop/tests/shell/reviewer_chromium_test.cpp
  desktop/tests/shell/reviewer_jobs_chromium_test.cpp
  desktop/tests/shell/rules_chromium_test.cpp
)
