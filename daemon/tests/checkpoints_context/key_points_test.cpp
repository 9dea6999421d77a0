// The key-point lines of a compaction plan and the cut of long contents.

#include <gtest/gtest.h>

#include "checkpoints_context/checkpoints_context.h"
#include "corvanta/database/state_database.h"

namespace corvanta::daemon::checkpoints_context {
namespace {

database::ChatMessageRow message(std::string sender, std::string content) {
  database::ChatMessageRow m;
  m.sender = std::move(sender);
  m.content = std::move(content);
  return m;
}

TEST(CompactionKeyPoints, TenLinesOfUserAndAssistantMessagesInStoredOrder) {
  std::vector<database::ChatMessageRow> rows;
  // 30 compacted of 40: every sixth is a tool's, "User" differs in case
  for (int i = 0; i < 40; ++i)
    rows.push_back(
        message(i % 6 == 5 ? "tool" : (i == 1 ? "User" : (i % 2 ? "assistant" : "user")), "m" + std::to_string(i)));
  const auto lines = compaction_key_points(rows, 30, 10);
  const std::vector<std::string> expected = {"[user] m0",  "[user] m2",      "[assistant] m3", "[user] m4",
                                             "[user] m6",  "[assistant] m7", "[user] m8",      "[assistant] m9",
                                             "[user] m10", "[user] m12"};
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(compaction_key_points(rows, 0, 10).empty());
}

TEST(CompactionKeyPoints, LongContentsAreCutOnACharacterBoundary) {
  const std::string hundred(100, 'a');
  // a two-byte character on bytes 100 and 101 (counting from 1)
  const std::string across = std::string(99, 'b') + "\xC3\xA9" + std::string(49, 'c');
  const std::vector<database::ChatMessageRow> rows = {message("user", hundred), message("user", hundred + "x"),
                                                      message("assistant", across), message("user", "")};
  const auto lines = compaction_key_points(rows, rows.size(), 10);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[user] " + hundred);
  EXPECT_EQ(lines[1], "[user] " + hundred + "...");
  EXPECT_EQ(lines[2], "[assistant] " + std::string(99, 'b') + "...");
  EXPECT_EQ(lines[3], "[user] ");
}

}  // namespace
}  // namespace corvanta::daemon::checkpoints_context
