// Compaction plans and summaries, budget notes and nudge decisions at the
// edges of their thresholds.

#include "corvanta/agent/harness/memory_compaction.h"

#include <gtest/gtest.h>

namespace corvanta::agent::harness {
namespace {

// n user messages of `tokens` tokens each (4 bytes per token).
Conversation filled(std::uint64_t budget, std::size_t n, std::size_t tokens) {
  Conversation c(budget);
  for (std::size_t i = 0; i < n; ++i) c.push(user_text_message(std::string(tokens * 4, 'a' + static_cast<char>(i))));
  return c;
}

TEST(MemoryCompaction, PlansOnlyFromSixtyPercentAndMoreThanSixMessages) {
  struct Case {
    std::uint64_t budget;
    std::size_t messages, tokens;
    std::optional<std::size_t> pairs;
  };
  for (const Case& c : std::vector<Case>{
           {100, 7, 9, 1},               // 63 of 100
           {1000, 7, 84, std::nullopt},  // 588 of 1000: 58.8%
           {700, 7, 60, 1},              // 420 of 700: exactly 60%
           {100, 6, 100, std::nullopt},  // six messages are never compacted
           {0, 20, 100, std::nullopt},   // no budget, no compaction
           {100, 9, 10, 3},
       }) {
    auto plan = plan_compaction(filled(c.budget, c.messages, c.tokens));
    ASSERT_EQ(plan.has_value(), c.pairs.has_value()) << c.budget << "/" << c.messages;
    if (plan) {
      EXPECT_EQ(plan->pairs.size(), *c.pairs);
    }
  }
  // older messages that render to nothing give no plan
  Conversation empty_older(100);
  for (int i = 0; i < 3; ++i) empty_older.push(assistant_message("", {}));
  for (int i = 0; i < 6; ++i) empty_older.push(user_text_message(std::string(40, 'x')));
  EXPECT_FALSE(plan_compaction(empty_older));
}

TEST(MemoryCompaction, SummaryRequestCutsLongTextsByCharacters) {
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "\xC3\xA9";  // 600 characters, 1200 bytes
  std::string request = summary_request_text({{"user", long_text}, {"tool", "short"}});
  std::string expected_line = "[user]: ";
  for (int i = 0; i < 500; ++i) expected_line += "\xC3\xA9";
  expected_line += "...[truncated]\n[tool]: short\n\n\nSUMMARY:";
  EXPECT_NE(request.find("Keep the summary under 4000 characters.\n\nCONVERSATION:\n" + expected_line),
            std::string::npos);

  // a long tool result is already cut to 200 characters by its rendering
  ConversationMessage result = tool_message({"t1", std::string(1000, 'r'), false});
  auto pair = render_for_summary(result);
  ASSERT_TRUE(pair);
  std::string line = summary_request_text({*pair});
  EXPECT_NE(line.find("[tool]: [tool_result OK]: " + std::string(200, 'r') + "...\n"), std::string::npos);
  EXPECT_EQ(line.find("[truncated]"), std::string::npos);
}

TEST(MemoryCompaction, CompactedConversationKeepsPromptBudgetAndTheLastSix) {
  Conversation c = filled(1000, 7, 60);
  c.with_system_prompt("rules");
  Conversation out = compact_conversation(c, "the gist");
  EXPECT_EQ(out.system_prompt, "rules");
  EXPECT_EQ(out.system_prompt_tokens, c.system_prompt_tokens);
  EXPECT_EQ(out.max_context_tokens, 1000u);
  ASSERT_EQ(out.messages.size(), 7u);
  EXPECT_EQ(out.messages[0].content[0].text,
            "[CONVERSATION SUMMARY \xE2\x80\x94 compacted from 1 earlier messages]\nthe gist");
  for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(out.messages[i], c.messages[i]);
  // an empty summary still compacts: the message ends after its first line
  EXPECT_EQ(compact_conversation(c, "").messages[0].content[0].text,
            "[CONVERSATION SUMMARY \xE2\x80\x94 compacted from 1 earlier messages]\n");
}

TEST(MemoryCompaction, BudgetNotesByShareOfIterationsUsed) {
  struct Case {
    std::uint32_t i, max;
    std::optional<BudgetPressureLevel> level;
    std::string note;
  };
  BudgetPressureConfig defaults;
  for (const Case& c : std::vector<Case>{
           {4, 10, std::nullopt, ""},
           {5, 10, BudgetPressureLevel::INFO,
            "\n\n[BUDGET_PRESSURE:INFO] 4 iterations remaining. Consider whether you can wrap up soon."},
           {9, 10, BudgetPressureLevel::CRITICAL,
            "\n\n[BUDGET_PRESSURE:CRITICAL] 0 iterations remaining. This is your final iteration. Respond with your "
            "best answer now."},
           {12, 10, BudgetPressureLevel::CRITICAL,
            "\n\n[BUDGET_PRESSURE:CRITICAL] 0 iterations remaining. This is your final iteration. Respond with your "
            "best answer now."},
           {0, 0, std::nullopt, ""},
       }) {
    std::string text = "result";
    EXPECT_EQ(append_budget_pressure_note(text, c.i, c.max, defaults), c.level) << c.i << "/" << c.max;
    EXPECT_EQ(text, "result" + c.note);
  }
  BudgetPressureConfig off;
  off.enabled = false;
  std::string text;
  EXPECT_FALSE(append_budget_pressure_note(text, 24, 25, off));
  EXPECT_EQ(text, "");
}

TEST(MemoryCompaction, NudgesOnMultiplesOfTheIntervalAndOneSkillPerStretch) {
  NudgeConfig config;
  EXPECT_EQ(std::string(nudge_text(NudgeKind::MEMORY)).size(), 221u);
  EXPECT_EQ(std::string(nudge_text(NudgeKind::SKILL)).size(), 163u);
  NudgeCounters n;
  n.tool_calls_total = 11;  // 9 -> 11 passes 10 without landing on it
  n.tool_calls_for_skill = 2;
  EXPECT_TRUE(decide_nudges(n, config).empty());
  n.tool_calls_total = 20;
  n.tool_calls_for_skill = 5;
  EXPECT_EQ(decide_nudges(n, config), (std::vector<NudgeKind>{NudgeKind::MEMORY, NudgeKind::SKILL}));
  EXPECT_TRUE(n.skill_nudged);
  n.tool_calls_for_skill = 9;
  EXPECT_EQ(decide_nudges(n, config), std::vector<NudgeKind>{NudgeKind::MEMORY});
  n.tool_calls_total = 21;
  EXPECT_TRUE(decide_nudges(n, config).empty());  // the skill nudge is given once
  config.memory_interval = 0;
  n.tool_calls_total = 30;
  EXPECT_TRUE(decide_nudges(n, config).empty());
}

}  // namespace
}  // namespace corvanta::agent::harness
