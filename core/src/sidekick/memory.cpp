/*
 * Tracks roughly how many tokens a sidekick conversation holds and shortens it when it nears its
 * budget. push and add_tool_result append a message and add its estimate to a running total;
 * compact_if_needed tests that total and, past 80 percent of the budget, folds the middle of the
 * conversation into one summary message and recounts. The total matches the list as long as
 * messages are added through these functions.
 */
#include "corvanta/sidekick/memory.h"

#include <fmt/format.h>

#include <algorithm>

#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"

namespace corvanta::sidekick::memory {
namespace {

using llm_client::ContentBlock;
using llm_client::LlmMessage;
using llm_client::Role;

// The message's text: its Text content, or its first Text block.
const std::string* message_text(const LlmMessage& m) {
  if (const auto* text = std::get_if<std::string>(&m.content)) return text;
  for (const ContentBlock& b : std::get<std::vector<ContentBlock>>(m.content))
    if (const auto* t = std::get_if<llm_client::TextBlock>(&b)) return &t->text;
  // Reached when the message holds nothing but tool blocks, or no blocks at all; the summary loop
  // skips such a message.
  return nullptr;
}

bool holds_tool_result(const LlmMessage& m) {
  const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.content);
  return blocks && std::any_of(blocks->begin(), blocks->end(), [](const ContentBlock& b) {
           return std::holds_alternative<llm_client::ToolResultBlock>(b);
         });
}

std::string_view role_title(Role role) {
  switch (role) {
    case Role::System: return "System";
    case Role::User: return "User";
    case Role::Assistant: return "Assistant";
    case Role::Tool: return "Tool";
  }
  return "User";
}

}  // namespace

// Four bytes count as one token, with a floor of 1: empty text gives 1, 7 bytes give 1, 400 bytes
// give 100.
std::uint64_t estimate_text_tokens(std::string_view text) { return std::max<std::uint64_t>(1, text.size() / 4); }

std::uint64_t estimate_message_tokens(const LlmMessage& message) {
  if (const auto* text = std::get_if<std::string>(&message.content)) return estimate_text_tokens(*text);
  std::uint64_t total = 0;
  for (const ContentBlock& b : std::get<std::vector<ContentBlock>>(message.content)) {
    if (const auto* t = std::get_if<llm_client::TextBlock>(&b)) {
      total += estimate_text_tokens(t->text);
    } else if (const auto* u = std::get_if<llm_client::ToolUseBlock>(&b)) {
      // The input is measured as serialized JSON. Name and input are floored separately, so a call
      // counts as at least 2.
      total += estimate_text_tokens(u->name) + estimate_text_tokens(json::to_string(u->input));
    } else {
      // std::get throws on another kind of block, so a new kind needs its own branch above.
      total += estimate_text_tokens(std::get<llm_client::ToolResultBlock>(b).content);
    }
  }
  return total;
}

void push(SidekickMemory& memory, LlmMessage message) {
  // Must come before the move, which may leave the message without its content.
  memory.token_estimate += estimate_message_tokens(message);
  memory.messages.push_back(std::move(message));
}

void add_tool_result(SidekickMemory& memory, std::string tool_use_id, std::string content, bool is_error) {
  memory.token_estimate += estimate_text_tokens(content);
  memory.messages.push_back(LlmMessage{Role::User, std::vector<ContentBlock>{llm_client::ToolResultBlock{
                                                       std::move(tool_use_id), std::move(content), is_error}}});
}

bool compact_if_needed(SidekickMemory& memory, std::uint64_t token_budget) {
  // A budget of 1000 gives 800: a total of 800 is left alone, 801 goes on.
  const std::uint64_t threshold = token_budget * 80 / 100;
  if (memory.token_estimate <= threshold) return false;
  log::logger("sidekick::agent_loop")
      .debug("Compacting memory: {} tokens (budget: {})", memory.token_estimate, token_budget);
  auto& messages = memory.messages;
  const std::size_t m = messages.size();
  if (m < 6) return false;
  // the first message stays, and the last four; a tail that opens with tool
  // results reaches back to the call they answer, so that every result of a
  // round of parallel calls stays whole beside its call (providers refuse a
  // result without its call, and the model must see what its tools said)
  std::size_t tail = m - 4;
  while (tail > 1 && holds_tool_result(messages[tail])) --tail;
  if (tail <= 1) return false;  // nothing before the kept round to summarize
  // Ten messages with no tool result at index 6 give tail 6 and n 5, leaving six: the first, the
  // summary and the last four. A summary from an earlier compaction sits at index 1, so it is
  // folded in again.
  const std::size_t n = tail - 1;
  std::string summary = fmt::format("[Context compacted: {} earlier messages summarized]\n", n);
  bool first_line = true;
  for (std::size_t i = 1; i < tail; ++i) {
    const std::string* text = message_text(messages[i]);
    if (text == nullptr) continue;
    if (!first_line) summary += '\n';
    first_line = false;
    summary += fmt::format("[{}]: {}...", role_title(messages[i].role), text::utf8_prefix(*text, 100));
  }
  std::vector<LlmMessage> kept;
  kept.reserve(2 + (m - tail));
  // Messages are moved out only now, since the summary loop above still read them.
  kept.push_back(std::move(messages.front()));
  kept.push_back(LlmMessage{Role::User, std::move(summary)});
  for (std::size_t i = tail; i < m; ++i) kept.push_back(std::move(messages[i]));
  messages = std::move(kept);
  memory.token_estimate = 0;
  for (const LlmMessage& msg : messages) memory.token_estimate += estimate_message_tokens(msg);
  return true;
}

}  // namespace corvanta::sidekick::memory
