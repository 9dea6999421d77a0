#pragma once
// What keeps a long agent run useful: compaction replaces the older part of
// a conversation by a model-written summary once it fills 60% of the
// context window; the budget-pressure note tells the model how many
// iterations it has left; nudges remind it to update its memory every few
// tool calls and to save a long sequence as a skill. The texts are part of
// the model's input and stay exactly as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvanta/agent/harness/agent_loop_config.h"
#include "corvanta/agent/harness/conversation.h"

namespace corvanta::agent::harness {

inline constexpr double compaction_threshold = 0.6;
// Messages that compaction keeps word for word.
inline constexpr std::size_t compaction_keep_last = 6;
// The summary length asked of the model, in characters.
inline constexpr std::size_t summary_max_chars = 4000;
// Longer texts of the summary request are cut to this many characters.
inline constexpr std::size_t summary_line_max_chars = 500;
// The token budget of the summarisation request's own conversation.
inline constexpr std::uint64_t summary_context_tokens = 8000;

// The older messages that a compaction would summarise.
struct CompactionPlan {
  // (role name, text) per older message that renders to text, oldest first.
  std::vector<std::pair<std::string, std::string>> pairs;
  // Estimated tokens in use / the budget.
  double usage_ratio = 0;
};

// Nothing when the budget is 0, usage is under 60%, there are 6 messages or
// fewer, or no older message renders to text.
std::optional<CompactionPlan> plan_compaction(const Conversation& conversation);

// The request that asks the model for the summary of `pairs`.
std::string summary_request_text(const std::vector<std::pair<std::string, std::string>>& pairs);

// A conversation with the same budget and system prompt: the summary in one
// user message, then the last 6 messages.
Conversation compact_conversation(const Conversation& conversation, const std::string& summary);

// Appends the note for iteration i (0-based) to `text` when the run has used
// enough of its iterations, and returns the level it reported.
std::optional<BudgetPressureLevel> append_budget_pressure_note(std::string& text, std::uint32_t i,
                                                               std::uint32_t max_iterations,
                                                               const BudgetPressureConfig& config);

// Kept by the loop for the whole run.
struct NudgeCounters {
  std::uint32_t tool_calls_total = 0;
  // Tool calls since the last end of turn.
  std::uint32_t tool_calls_for_skill = 0;
  bool skill_nudged = false;
};

// The nudges due after an answer whose tool calls were already counted
// (MEMORY first); marks the skill nudge as given.
std::vector<NudgeKind> decide_nudges(NudgeCounters& counters, const NudgeConfig& config);

// The text appended to the last tool result for a nudge.
const char* nudge_text(NudgeKind kind);

}  // namespace corvanta::agent::harness
