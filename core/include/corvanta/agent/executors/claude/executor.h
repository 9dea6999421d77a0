#pragma once
// The Claude CLI engine: the `claude` tool as a child for one prompt, and
// what every run of the tool shares (finding it, checking it, reading its
// token line). The session and streaming runs are in session.h and
// streaming.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/agent/executors/executor.h"

namespace corvanta::agent::executors::claude {

// The model the one-shot run reports; the tool runs its own default.
inline constexpr std::string_view kClaudeCliModel = "claude-sonnet-4-20250514";

class ClaudeCliExecutor : public Executor {
 public:
  ClaudeCliExecutor() = default;
  explicit ClaudeCliExecutor(const ExecutorConfig& config)
      : timeout_secs(config.timeout_secs), exit_wait_secs(config.exit_wait_secs) {}

  // Used as is when set: nothing is searched.
  std::optional<std::string> cli_path;
  // The limit of one run.
  std::uint64_t timeout_secs = 86400;
  // How long the tool may take to exit after its result line.
  std::uint64_t exit_wait_secs = 10;

  std::string name() const override;
  ExecutorType executor_type() const override;
  // The prompt goes on standard input and the system prompt in a 0600 file
  // (--system-prompt-file), the argument list ending in the print flag "-p".
  boost::asio::awaitable<ExecutionResult> execute(std::string prompt, std::optional<std::string> system_prompt,
                                                  std::optional<std::string> working_dir,
                                                  runtime::CancellationToken cancel) const override;
  bool is_available() const override;
  std::string availability_info() const override;
  std::string model() const override;
};

// The tool to start: cli_path when set, else `which claude`, else the first
// existing well-known path (the two under the home folder only when HOME is
// known), else the bare name "claude". Blocks on `which`.
std::string find_claude_cli(const ClaudeCliExecutor& executor);

// The path of an existing tool, or ExecutorError "Claude CLI not found at {}",
// "Failed to check for Claude CLI: {}", "Claude CLI not found in PATH".
std::string check_claude_cli(const ClaudeCliExecutor& executor);

// The counts of the first line holding "Tokens:" ("input=1200, output=350");
// an unreadable count is 0; nullopt without such a line.
std::optional<ExecutionUsage> parse_cli_token_line(std::string_view output);

}  // namespace corvanta::agent::executors::claude
