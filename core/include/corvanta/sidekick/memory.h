#pragma once
// The conversation memory of one sidekick agent: its messages and a running
// estimate of their tokens, which the agent loop weighs against its budget.
// Token counts are estimates from byte lengths: max(1, bytes / 4) per text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/sidekick/llm_types.h"

namespace corvanta::sidekick::memory {

struct SidekickMemory {
  std::vector<llm_client::LlmMessage> messages;
  std::uint64_t token_estimate = 0;
};

// max(1, floor(bytes / 4)).
std::uint64_t estimate_text_tokens(std::string_view text);
// Text content: its text; blocks: Text its text, ToolUse its name plus its
// compact input (each on its own), ToolResult its content.
std::uint64_t estimate_message_tokens(const llm_client::LlmMessage& message);

// Appends the message and adds its estimate.
void push(SidekickMemory& memory, llm_client::LlmMessage message);

// One User message holding one ToolResult block; the estimate grows by the
// content's estimate alone.
void add_tool_result(SidekickMemory& memory, std::string tool_use_id, std::string content, bool is_error);

// Above 80% of the budget (integer arithmetic), with at least six messages:
// the first message stays, the last four stay, those between become one
// User summary "[Context compacted: {n} earlier messages summarized]\n"
// followed by "[Role]: {first 100 bytes of its text}..." lines. A tail that
// opens with tool results is taken back to the message before them, the
// call they answer: every result is kept whole with its call (providers
// refuse a result without one), however many calls the round made. Nothing
// changes when no message is left to summarize. Returns whether the memory
// changed; the estimate is recomputed when it did.
bool compact_if_needed(SidekickMemory& memory, std::uint64_t token_budget);

}  // namespace corvanta::sidekick::memory
