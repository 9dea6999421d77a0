#pragma once
// One prompt through the Claude CLI inside a conversation session, waiting
// for the whole answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/agent/executors/claude/executor.h"
#include "corvanta/json/value.h"

namespace corvanta::agent::executors::claude {

// The answer to one tool call the CLI is about to make.
struct ToolVerdict {
  enum class Kind : std::uint8_t {
    no_objection,  // the CLI's own rules decide (its allowed and disallowed lists)
    approved,      // the user said yes: it runs
    refused,       // it does not run; the model reads `reason`
  };
  Kind kind = Kind::refused;
  std::string reason;
};

// Judges a call by the CLI's name of the tool ("Bash", an MCP server's
// "mcp__{server}__{tool}") and its input, before it runs.
using ToolJudge = std::function<boost::asio::awaitable<ToolVerdict>(std::string tool_name, json::Value input)>;

// A judge of the table alone, for runs with no one to ask: a call runs
// when its row only reads, else it is refused.
boost::asio::awaitable<ToolVerdict> read_only_verdict(std::string tool_name, json::Value input);

// What a caller decides about one run in a conversation.
struct ClaudeSessionOptions {
  std::vector<std::string> allowed_tools;     // "--allowedTools" a,b when not empty
  std::vector<std::string> disallowed_tools;  // "--disallowedTools" a,b when not empty
  // The conversation's id, a UUID (the tool refuses anything else).
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  // MCP servers as JSON text, handed over in a 0600 file of this run only.
  std::optional<std::string> mcp_config;
  // With session_id: "--session-id" when true, else "--resume".
  bool is_first_message = false;
  // Without session_id: "--continue".
  bool continue_session = false;
  // "--output-format json": the tool answers one result object that carries
  // the run's usage and its total cost; output that is not such an object
  // is taken as the answer's text, without usage.
  bool json_result = false;
  // Every tool call the CLI would make, its own tools and its MCP servers'
  // alike, is put to this judge before it runs (a PreToolUse hook the run
  // serves on 127.0.0.1 alone); none: read_only_verdict.
  ToolJudge judge;
  // How long the CLI waits for one verdict (a user's approval included)
  // before it gives the call up.
  std::chrono::seconds judge_time_limit{3600};
};

// Runs the tool with "--print" and the session's arguments, the prompt on
// standard input. With json_result the answer is the result object's text,
// its usage and total_cost_usd the run's; a result marked is_error throws
// "Claude CLI returned an error: {result}". Throws ExecutorError: "Claude CLI session id must be a
// UUID: {}", "Working directory does not exist: {}", "Failed to execute
// Claude CLI: {}", "Claude CLI execution timed out after {} seconds", the
// exit message (code, standard error else output, hint lines for a silent
// exit 1), or cancelled.
boost::asio::awaitable<ExecutionResult> run_claude_cli_session(ClaudeCliExecutor executor, std::string prompt,
                                                               std::optional<std::string> system_prompt,
                                                               std::optional<std::string> working_dir,
                                                               ClaudeSessionOptions options,
                                                               runtime::CancellationToken cancel);

}  // namespace corvanta::agent::executors::claude
