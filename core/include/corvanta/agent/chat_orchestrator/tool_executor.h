#pragma once
// The tool handler that the agent loop calls for every tool call of a turn,
// and the dispatcher behind it, which picks the arm for the tool's name.
//
// Three outcomes: success (output, no error); a refusal the model should
// read (empty output, error text, success false); a hard error
// (ToolCallError), which the loop hands to the model as a failed result,
// except "AGENT_LOOP_ABORTED", which ends the run.
//
//   ToolCallOutcome r = co_await tool_executor::execute_tool_call(state, call);
//   if (auto* e = std::get_if<ToolCallError>(&r)) ... e->message

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvanta/agent/chat_orchestrator/run_state.h"
#include "corvanta/agent/executors/claude/session.h"
#include "corvanta/agent/harness/before_run.h"
#include "corvanta/agent/harness/conversation.h"
#include "corvanta/json/value.h"

namespace corvanta::agent::chat_orchestrator {

// One call as the loop hands it over: id, name, argument members by name.
using ToolCall = harness::ToolInvocation;
// What a tool produces: output, optional error, success.
using ToolExecutionResult = harness::ToolOutput;
using ToolArguments = std::map<std::string, json::Value>;

// A hard error: missing arguments, policy violations, I/O failures.
struct ToolCallError {
  std::string message;
};
using ToolCallOutcome = std::variant<ToolExecutionResult, ToolCallError>;

// The absolute, canonical path of a tool's path argument inside the
// project (working_dir, canonical). Throws std::runtime_error with
// "PATH_TRAVERSAL_BLOCKED: Path '{}' resolves to '{}' which is outside the
// project directory '{}'", "Path traversal blocked: parent directory does
// not exist: {}", "Failed to resolve path: {}", "Failed to resolve parent:
// {}", "Invalid path: no parent directory" or "Invalid path: no filename".
std::filesystem::path resolve_tool_path(std::string_view working_dir, std::string_view path);

namespace tool_executor {

// The loop's tool handler: the orchestrator's blocked list (when
// must_use_sub_agents is set, for a call the run's limits let through),
// then the dispatch raced against the run's cancellation
// (AGENT_LOOP_ABORTED), then the per-tool output limit.
// `before_run` (the snapshot of a file change) runs as dispatch_tool says.
boost::asio::awaitable<ToolCallOutcome> execute_tool_call(const RunState& state, const ToolCall& call,
                                                          harness::BeforeRun before_run = {});

// The one place a call reaches its arm: the run's limits (limit_refusal,
// by what the arm runs), then the arm for the exact tool name; a name
// without one answers the refusal "Unknown tool: {}". Both arguments must
// outlive the await. `before_run`
// runs once the policy passed and the user said yes (or was not asked),
// right before the arm; its error is the call's refusal, and the arm does
// not run.
boost::asio::awaitable<ToolCallOutcome> dispatch_tool(const RunState& state, const ToolCall& call,
                                                      harness::BeforeRun before_run = {});

// Judges a call that the Claude CLI makes itself (its own tools, its MCP
// servers'), by the call's row as a dispatched call is judged: the run's
// limits (a tool without a row is refused when the account is kept from
// anything), then the approval policy (a tool without a row asks under any
// policy but none), the same ApprovalRequired and answer as the arms'.
boost::asio::awaitable<executors::claude::ToolVerdict> judge_cli_call(const RunState& state, std::string tool_name,
                                                                      json::Value input);

// Every name the dispatcher has an arm for, "agent_" (the prefix of the
// delegations) last; each has its row in the tool table.
std::vector<std::string_view> dispatched_tool_names();

// `output` cut to the limit of the tool's row (bash, shell, execute_command
// 30000 bytes; grep, glob, git_log, git_diff, git_status 20000; web_fetch,
// web_search 25000; list_dir 10000; others none) on a character boundary,
// with "\n\n[output truncated — {total} chars total, showing first {kept}]".
std::string truncate_tool_output(std::string_view tool_name, std::string output);

// An argument that carries JSON as text: nothing when it is missing, not a
// string or empty; the parsed value; or "Invalid JSON for '{key}': {reason}".
std::variant<std::monostate, json::Value, std::string> parse_tool_arguments(const ToolArguments& arguments,
                                                                            std::string_view key);

// Whole seconds since the Unix epoch, "0" before it.
std::string unix_timestamp_string();

}  // namespace tool_executor
}  // namespace corvanta::agent::chat_orchestrator
