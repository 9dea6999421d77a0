#pragma once
// The arms behind the dispatcher and what they share. File arms are
// blocking (they run on the blocking pool); the shell arm is asynchronous.
// A hard error is thrown (any std::exception: its what() is the message);
// a refusal is returned.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvanta/agent/chat_orchestrator/tool_executor.h"
#include "corvanta/files/beneath.h"

namespace corvanta::agent::chat_orchestrator::arms {

// The argument's text when it is a JSON string.
std::optional<std::string> string_arg(const ToolCall& call, std::string_view key);
// The first of `keys` that is a JSON string; else throws
// "{tool} requires '{keys[0]}' argument".
std::string require_string(const ToolCall& call, std::string_view tool, std::initializer_list<std::string_view> keys);
// The file a write_file or edit_file call changes, by the rule the
// snapshot before it reads too (harness::written_file_path); else throws
// "{tool} requires 'file_path' argument".
std::string written_path(const ToolCall& call, std::string_view tool);
// A JSON number (integers and floats), or a string holding one.
std::optional<double> number_arg(const ToolCall& call, std::string_view key);
// A JSON boolean, or the strings "true" / "false".
std::optional<bool> bool_arg(const ToolCall& call, std::string_view key);

inline ToolExecutionResult succeeded(std::string output) { return {std::move(output), std::nullopt, true}; }
inline ToolExecutionResult refused(std::string message) { return {{}, std::move(message), false}; }

// The project's folder as the file tools open it: every path beneath it,
// the checkpoint store refused. Throws "Failed to resolve path: {}".
files::ProjectRoot tool_root(const RunState& state);
// A tool's path relative to the root; an absolute one elsewhere throws the
// PATH_TRAVERSAL_BLOCKED refusal.
std::string tool_relative(const files::ProjectRoot& root, std::string_view path);
// Throws the tools' text for what the root refused about `path`: the
// PATH_TRAVERSAL_BLOCKED refusals, "Path traversal blocked: parent directory
// does not exist: {}", "Invalid path: no filename", else "{failed} {path}: {why}".
[[noreturn]] void refuse_tool_path(const files::ProjectRoot& root, std::string_view path, const files::BeneathError& e,
                                   std::string_view failed);

// Throws the policy's refusal when the action is not allowed.
void require_policy(const RunState& state, const PolicyAction& action);

ToolExecutionResult read_file(const RunState& state, const ToolCall& call);
ToolExecutionResult write_file(const RunState& state, const ToolCall& call);
ToolExecutionResult edit_file(const RunState& state, const ToolCall& call);
ToolExecutionResult list_dir(const RunState& state, const ToolCall& call);
ToolExecutionResult glob(const RunState& state, const ToolCall& call);
ToolExecutionResult grep(const RunState& state, const ToolCall& call);

// bash and execute_command.
boost::asio::awaitable<ToolExecutionResult> shell(const RunState& state, const ToolCall& call);

// Sends one canvas operation and waits for the front end's verdict: `limit`,
// else the canvas channel's limit for changes or (dry_run) listings.
boost::asio::awaitable<ToolExecutionResult> queue_canvas_mutation(const RunState& state,
                                                                  std::optional<std::string> session_id, json::Value op,
                                                                  bool dry_run,
                                                                  std::optional<std::chrono::seconds> limit);
// The six canvas_* tools, by the call's name.
boost::asio::awaitable<ToolExecutionResult> canvas_tool(const RunState& state, const ToolCall& call);
ToolExecutionResult list_workflows(const RunState& state, const ToolCall& call);
boost::asio::awaitable<ToolExecutionResult> run_workflow(const RunState& state, const ToolCall& call);

// Blocking: skills, checkpoints, sessions.db.
ToolExecutionResult skill_search(const RunState& state, const ToolCall& call);
ToolExecutionResult skill_create(const RunState& state, const ToolCall& call);
ToolExecutionResult skill_improve(const RunState& state, const ToolCall& call);
ToolExecutionResult list_checkpoints(const RunState& state, const ToolCall& call);
ToolExecutionResult rollback_to_checkpoint(const RunState& state, const ToolCall& call);
ToolExecutionResult search_sessions(const RunState& state, const ToolCall& call);
ToolExecutionResult consult_panel(const RunState& state, const ToolCall& call);

boost::asio::awaitable<ToolExecutionResult> toolbox_search(const RunState& state, const ToolCall& call);
// Runs the script on the blocking pool; at the time limit it is stopped and
// awaited before the tool answers.
boost::asio::awaitable<ToolExecutionResult> execute_script(const RunState& state, const ToolCall& call);

}  // namespace corvanta::agent::chat_orchestrator::arms
