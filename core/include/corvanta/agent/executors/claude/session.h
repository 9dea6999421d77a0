#pragma once
// One prompt through the Claude CLI inside a conversation session, waiting
// for the whole answer.

#include <optional>
#include <string>
#include <vector>

#include "corvanta/agent/executors/claude/executor.h"

namespace corvanta::agent::executors::claude {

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
