/*
 * Decides when a conversation needs a summary, writes the request for it and rebuilds a shorter
 * conversation around the answer; it also produces the budget and nudge notes. plan_compaction and
 * compact_conversation both split at compaction_keep_last messages from the end. They must work on
 * the same message list, or messages would be lost or appear both in the summary and in full.
 */
#include "corvanta/agent/harness/memory_compaction.h"

#include <fmt/format.h>

#include "corvanta/text/unicode_case.h"

namespace corvanta::agent::harness {

namespace {

std::uint64_t tokens_in_use(const Conversation& c) { return c.total_tokens(); }

// Byte length of the first `limit` characters of `text`, or nullopt when
// the text has no more characters than that.
std::optional<std::size_t> cut_after_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size(); ++count) {
    if (count == limit) return i;
    text::next_code_point(text, i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<CompactionPlan> plan_compaction(const Conversation& conversation) {
  // The zero check also guards the division below.
  if (conversation.max_context_tokens == 0 || conversation.messages.empty()) return std::nullopt;
  double ratio = static_cast<double>(tokens_in_use(conversation)) / static_cast<double>(conversation.max_context_tokens);
  // With no more messages than are kept there is nothing older to summarize, and the unsigned
  // subtraction below relies on this check.
  if (ratio < compaction_threshold || conversation.messages.size() <= compaction_keep_last) return std::nullopt;
  CompactionPlan plan;
  plan.usage_ratio = ratio;
  std::size_t older = conversation.messages.size() - compaction_keep_last;
  // Messages that render to nothing are skipped, so there can be fewer pairs than older messages.
  for (std::size_t i = 0; i < older; ++i)
    if (auto pair = render_for_summary(conversation.messages[i])) plan.pairs.push_back(std::move(*pair));
  if (plan.pairs.empty()) return std::nullopt;
  return plan;
}

std::string summary_request_text(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string lines;
  for (const auto& [role, text] : pairs) {
    lines += '[';
    lines += role;
    lines += "]: ";
    // The limit applies to each message on its own, so the request still grows with the number of
    // messages.
    if (auto cut = cut_after_chars(text, summary_line_max_chars)) {
      lines.append(text, 0, *cut);
      lines += "...[truncated]";
    } else {
      lines += text;
    }
    lines += '\n';
  }
  return fmt::format(
      "Summarize the following conversation history into a dense, factual summary. Preserve: key decisions made, "
      "files modified, errors encountered, current task state, and any important context the agent needs to continue "
      "working. Omit: greetings, repeated tool outputs, redundant context. Keep the summary under {} "
      "characters.\n\nCONVERSATION:\n{}\n\nSUMMARY:",
      summary_max_chars, lines);
}

Conversation compact_conversation(const Conversation& conversation, const std::string& summary) {
  std::size_t n =
      conversation.messages.size() >= compaction_keep_last ? conversation.messages.size() - compaction_keep_last : 0;
  Conversation out(conversation.max_context_tokens);
  if (conversation.system_prompt) out.with_system_prompt(*conversation.system_prompt);
  // The number in the heading counts all messages before the kept tail, including those that
  // plan_compaction skipped as empty. The escaped bytes are a UTF-8 em dash.
  out.push(user_text_message(
      fmt::format("[CONVERSATION SUMMARY \xE2\x80\x94 compacted from {} earlier messages]\n{}", n, summary)));
  out.trim_to_budget();
  for (std::size_t i = n; i < conversation.messages.size(); ++i) {
    out.push(copy_message(conversation.messages[i]));
    out.trim_to_budget();
  }
  return out;
}

// Appends a note and returns its level, or returns nullopt and leaves the text untouched. The
// index i starts at zero, so i + 1 is the number of iterations used.
std::optional<BudgetPressureLevel> append_budget_pressure_note(std::string& text, std::uint32_t i,
                                                               std::uint32_t max_iterations,
                                                               const BudgetPressureConfig& config) {
  if (max_iterations == 0 || !config.enabled) return std::nullopt;
  // 32-bit floats on purpose: the thresholds are compared as the
  // configuration holds them (6 of 10 is exactly the 0.6 threshold).
  float x = static_cast<float>(i + 1) / static_cast<float>(max_iterations);
  BudgetPressureLevel level;
  const char* message;
  // The highest threshold is tested first, so the strongest level that applies wins. This needs
  // thresholds that rise from info to critical.
  if (x >= config.critical_threshold) {
    level = BudgetPressureLevel::CRITICAL;
    message = "This is your final iteration. Respond with your best answer now.";
  } else if (x >= config.warning_threshold) {
    level = BudgetPressureLevel::WARNING;
    message = "Start wrapping up \xE2\x80\x94 summarize findings and provide your answer.";
  } else if (x >= config.info_threshold) {
    level = BudgetPressureLevel::INFO;
    message = "Consider whether you can wrap up soon.";
  } else {
    return std::nullopt;
  }
  // Widened to 64 bits before adding, so the largest index does not wrap here. With i = 7 and 10
  // iterations, 8 are used and 2 remain; at or past the maximum the result is 0.
  std::uint64_t used = std::uint64_t{i} + 1;
  std::uint64_t remaining = used >= max_iterations ? 0 : max_iterations - used;
  text += fmt::format("\n\n[BUDGET_PRESSURE:{}] {} iterations remaining. {}", level_name(level), remaining, message);
  return level;
}

std::vector<NudgeKind> decide_nudges(NudgeCounters& counters, const NudgeConfig& config) {
  std::vector<NudgeKind> kinds;
  // The memory nudge comes at each multiple of the interval: with 10, at 10, 20 and 30 calls. No
  // record is kept, so asking twice at the same total gives it twice. The zero checks prevent a
  // division by zero and a nudge before the first call.
  if (config.memory_enabled && config.memory_interval != 0 && counters.tool_calls_total != 0 &&
      counters.tool_calls_total % config.memory_interval == 0)
    kinds.push_back(NudgeKind::MEMORY);
  // The skill nudge comes once, until skill_nudged is cleared elsewhere. Comparing with >= still
  // catches a counter that jumps past the threshold.
  if (config.skill_enabled && !counters.skill_nudged && counters.tool_calls_for_skill >= config.skill_threshold) {
    counters.skill_nudged = true;
    kinds.push_back(NudgeKind::SKILL);
  }
  return kinds;
}

// Both texts start with a blank line, as the budget note does, to stand apart from whatever
// precedes them.
const char* nudge_text(NudgeKind kind) {
  if (kind == NudgeKind::MEMORY)
    return "\n\n[NUDGE:MEMORY] You've completed several actions. Take a moment to review what you've learned about "
           "this project or user preferences and update your persistent memory if anything is worth remembering for "
           "future sessions.";
  return "\n\n[NUDGE:SKILL] You just completed a complex multi-step sequence. If this is a reusable pattern, consider "
         "saving it as a skill in .corvanta/skills/ for future use.";
}

}  // namespace corvanta::agent::harness
