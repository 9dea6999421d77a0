#pragma once
// The Claude CLI road of a streaming turn: the CLI's stream events as the
// turn's progress records. The CLI runs its own tools; the turn reports
// each call and flags a call of a blocked tool (the tool was refused to the
// CLI on its command line already: reporting is all that is left to do).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/agent/chat_orchestrator/orchestrator.h"
#include "corvanta/agent/executors/claude/streaming.h"
#include "corvanta/agent/harness/progress.h"
#include "corvanta/json/value.h"

namespace corvanta::agent::chat_orchestrator {

// Whether a tool's result text reads as a failure: lower-cased, it starts
// with "error:", "error ", "failed:", "failed " or "exception:", or holds
// "permission denied", "no such file or directory", "command not found",
// "exit code: 1" or "exit code: 2".
bool tool_result_failed(std::string_view content);

class CliProgress {
 public:
  // blocked_cli_names: the CLI's names of the tools refused to the CLI
  // (cli_tool_names of the disallowed list); a ToolUse of one is reported
  // as ToolBlocked instead of ToolCallStarted.
  explicit CliProgress(std::vector<std::string> blocked_cli_names);

  // Appends the records for one event to `out` and, for the start and end
  // of a Task / spawn_agent call, a note to `notes`. Returns false for
  // Done: read no further.
  bool on_event(const executors::claude::CliStreamEvent& event, std::vector<harness::AgentProgressEvent>& out,
                std::vector<SubAgentNote>& notes);

  // The answer's text so far (the Text events joined).
  const std::string& text() const { return text_; }
  // How many tool calls it made so far.
  std::size_t tool_calls() const { return tool_calls_; }
  // The last Usage event's counts.
  std::uint64_t input_tokens() const { return input_tokens_; }
  std::uint64_t output_tokens() const { return output_tokens_; }
  const std::optional<std::string>& current_subagent() const { return current_subagent_; }

 private:
  std::vector<std::string> blocked_;
  std::map<std::string, std::string, std::less<>> tool_names_;
  std::optional<std::string> current_subagent_;
  std::string text_;
  std::size_t tool_calls_ = 0;
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
};

// The refusal text of a blocked CLI tool call.
std::string cli_tool_blocked_message(std::string_view tool_name);

}  // namespace corvanta::agent::chat_orchestrator
