#pragma once
// AgentProgressEvent: what a run reports to whoever watches it (the chat
// turn's consumer, the agent worker). The agent loop and the chat
// orchestrator send it through a ProgressSink (an unbounded channel, or a
// listener that takes it on the sender's thread); sending never waits and
// is dropped when nobody listens. Positions are fixed; 2, 7, 8 and 16 have no
// sender and carry nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvanta/agent/approval_outcome.h"

namespace corvanta::agent::harness {

namespace progress {
struct IterationStarted {
  std::uint32_t iteration = 0;
  std::uint32_t max_iterations = 0;
};
// message_length: bytes of the text the run was started with.
struct ModelRequestStarted {
  std::uint64_t message_length = 0;
  std::uint32_t iteration = 0;
};
struct Unused2 {};
struct AssistantText {
  std::string text;
  std::uint32_t iteration = 0;
};
struct ModelResponded {
  std::uint64_t text_length = 0;
  std::uint64_t duration_ms = 0;
  std::uint32_t iteration = 0;
};
struct ToolCallStarted {
  std::string tool_name, tool_call_id, input_json, provider_name;
  std::uint32_t iteration = 0;
};
struct ToolCallCompleted {
  std::string tool_name, tool_call_id, result_preview, input_json, provider_name;
  std::uint64_t duration_ms = 0;
  std::uint32_t iteration = 0;
  bool success = false;
  // the user's decision on a call that waited for one, as the call made it
  ApprovalOutcome approval = ApprovalOutcome::not_asked;
};
struct Unused7 {};
struct Unused8 {};
struct LoopFinished {
  std::uint64_t duration_ms = 0;
  std::uint32_t max_iterations = 0;
};
// run_failed: the run itself failed (not a missing tool or provider).
struct ErrorOccurred {
  std::string message;
  std::uint32_t iteration = 0;
  bool run_failed = false;
};
// The run's totals, low 32 bits of each.
struct UsageReported {
  std::optional<std::string> model;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};
struct SubAgentSpawned {
  std::string agent_id, name, agent_type, description;
};
struct SubAgentCompleted {
  std::string agent_id, result_preview;
  bool success = false;
};
struct ToolBlocked {
  std::string tool_name, message;
};
struct MemoryCompacted {
  std::uint64_t messages_summarized = 0, tokens_before = 0, tokens_after = 0;
};
struct Unused16 {};
// level: "INFO", "WARNING" or "CRITICAL".
struct BudgetPressure {
  std::string level;
  std::uint32_t remaining_iterations = 0;
};
// kind: "MEMORY" or "SKILL".
struct NudgeInjected {
  std::string kind;
  std::uint32_t tool_call_count = 0;
};
}  // namespace progress

using AgentProgressEvent =
    std::variant<progress::IterationStarted, progress::ModelRequestStarted, progress::Unused2, progress::AssistantText,
                 progress::ModelResponded, progress::ToolCallStarted, progress::ToolCallCompleted, progress::Unused7,
                 progress::Unused8, progress::LoopFinished, progress::ErrorOccurred, progress::UsageReported,
                 progress::SubAgentSpawned, progress::SubAgentCompleted, progress::ToolBlocked,
                 progress::MemoryCompacted, progress::Unused16, progress::BudgetPressure, progress::NudgeInjected>;

// A tool result as progress shows it: whole up to 200 bytes, else its first
// 200 bytes (fewer when byte 200 falls inside a character) and "...".
std::string result_preview(std::string_view result);

}  // namespace corvanta::agent::harness
