// The loop guard over scripted call sequences: repeats, alternation, the
// window, argument normalisation and separate sessions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loop_guard/loop_guard.h"

namespace corvanta::daemon::loop_guard {
namespace {

// Scripted calls go one at a time through run() into a guard's check(), and each answer becomes a
// short string, so a whole sequence can be compared with its expected reports. The guard remembers
// earlier calls per session, so order matters and each table row gets a fresh guard. The later
// tests cover the message text, the history limit, separate sessions and a guard that is switched
// off.
struct Call {
  std::string tool;
  std::optional<std::string> args;
};

// What each call of the sequence reported: "" for nothing, else
// "<pattern> <tool> <count or other tool>".
std::vector<std::string> run(LoopGuard& guard, const std::vector<Call>& calls, const std::string& session = "s") {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    auto found = guard.check(session, c.tool, c.args);
    if (!found) {
      // An empty entry keeps one result per call, so a report at the wrong position fails the
      // comparison.
      out.emplace_back();
      continue;
    }
    // Ping-pong entries leave out the count, so the table cannot catch a wrong one; the message
    // test checks the cycles instead.
    out.push_back(std::string(pattern_name(found->kind)) + " " + found->tool_name + " " +
                  (found->kind == LoopPattern::Kind::PingPong ? found->other_tool : std::to_string(found->count)));
  }
  return out;
}

TEST(LoopGuard, ReportsRepeatsAndAlternationAsTheyAppear) {
  // Longer than the 256 bytes compared, so the letter appended at index 300 falls past the cut.
  const std::string big(300, 'x');
  struct Case {
    const char* name;
    std::vector<Call> calls;
    std::vector<std::string> reports;
  };
  // The alternating rows give every call its own argument, so no run of duplicates can form and
  // only the order of tool names decides.
  const std::vector<Case> cases = {
      {"three identical calls, white space aside, then a fourth",
       {{"read_file", R"({"path":"a"})"},
        {"read_file", R"(  {"path":"a"} )"},
        {"read_file", "\n{\"path\":\"a\"}"},
        {"read_file", R"({"path":"a"})"}},
       {"", "", "ConsecutiveDuplicate read_file 3", "ConsecutiveDuplicate read_file 4"}},
      {"a different call in between breaks the run",
       {{"grep", "1"}, {"grep", "1"}, {"grep", "2"}, {"grep", "1"}, {"grep", "1"}},
       {"", "", "", "", ""}},
      {"arguments equal in their first 256 bytes are identical",
       {{"t", big + "a"}, {"t", big + "b"}, {"t", big + "c"}},
       {"", "", "ConsecutiveDuplicate t 3"}},
      {"missing arguments compare as empty text",
       {{"t", std::nullopt}, {"t", ""}, {"t", "  "}},
       {"", "", "ConsecutiveDuplicate t 3"}},
      {"A B A B A B: ping-pong at the sixth, newest first",
       {{"A", "1"}, {"B", "2"}, {"A", "3"}, {"B", "4"}, {"A", "5"}, {"B", "6"}},
       {"", "", "", "", "", "PingPong B A"}},
      {"A A B B A B: no alternation",
       {{"A", "1"}, {"A", "2"}, {"B", "3"}, {"B", "4"}, {"A", "5"}, {"B", "6"}},
       {"", "", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    LoopGuard guard;
    EXPECT_EQ(run(guard, c.calls), c.reports) << c.name;
  }
}

TEST(LoopGuard, MessagesNameTheToolsAndCounts) {
  LoopGuard guard;
  guard.check("s", "read_file", "x");
  guard.check("s", "read_file", "x");
  auto found = guard.check("s", "read_file", "x");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->message,
            "Loop detected: tool 'read_file' was called 3 times in a row with identical arguments. Stopping to "
            "prevent runaway token usage.");
  LoopGuard other;
  std::optional<LoopPattern> last;
  // The calls are A0 B1 A2 B3 A4 B5; last ends up with the sixth answer, where B is newest and six
  // calls make 3 cycles.
  for (int i = 0; i < 6; ++i) last = other.check("s", i % 2 == 0 ? "A" : "B", std::to_string(i));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->message,
            "Loop detected: tools 'B' and 'A' have been alternating for 3 cycles. Stopping to prevent runaway token "
            "usage.");
}

TEST(LoopGuard, KeepsTwentyCallsPerSessionAndSessionsApart) {
  LoopGuard guard;
  // Distinct arguments avoid a duplicate run; of 25 calls, 20 stay in the history.
  for (int i = 0; i < 25; ++i) guard.check("a", "t", std::to_string(i));
  EXPECT_EQ(guard.history_size("a"), 20U);
  EXPECT_EQ(guard.history_size("b"), 0U);
  // two identical calls in each of two sessions never make three in a row
  EXPECT_EQ(run(guard, {{"x", "1"}, {"x", "1"}}, "b"), (std::vector<std::string>{"", ""}));
  // The guard has already seen this call twice in "b", so a shared history would report a third
  // here.
  EXPECT_EQ(run(guard, {{"x", "1"}, {"x", "1"}}, "c"), (std::vector<std::string>{"", ""}));
  LoopGuard off(20, 3, 3, false);
  EXPECT_EQ(run(off, {{"x", "1"}, {"x", "1"}, {"x", "1"}}), (std::vector<std::string>{"", "", ""}));
  // run() used its default session "s"; a guard that is off does not even record the calls.
  EXPECT_EQ(off.history_size("s"), 0U);
}

}  // namespace
}  // namespace corvanta::daemon::loop_guard
