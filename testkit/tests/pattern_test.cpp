/*
 * Checks the pattern helpers: whether a text matches as a whole or somewhere inside it, which
 * groups come back, and that patterns the engine does not take are refused with an exception.
 */
#include "corvanta/testkit/pattern.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvanta::testkit {
namespace {

// The two answers differ for custom-0afz: z is outside the character class, so only custom-0af
// matches. In the last row ^ means the start of the text, not of a line, so ^two is not found
// after the newline.
TEST(Pattern, FullMatchAndSearch) {
  struct Case {
    const char* text;
    const char* pattern;
    bool whole;
    bool anywhere;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"custom-0af9", "custom-[0-9a-f]+", true, true},
           {"custom-0afz", "custom-[0-9a-f]+", false, true},
           {"2026-12-30T01:02:03Z", R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)", true, true},
           {"x\r\nHost: a\r\n", "x\r\nHost: a\r\n", true, true},
           {"Command c{\"git\"", R"((Command|child)\s*\w*\s*[\({]\s*"git")", true, true},
           {"one\ntwo", "^two", false, false},
       }) {
    EXPECT_EQ(full_match(c.text, c.pattern), c.whole) << c.text << " ~ " << c.pattern;
    EXPECT_EQ(search(c.text, c.pattern).has_value(), c.anywhere) << c.text << " ~ " << c.pattern;
  }
}

TEST(Pattern, GroupsOfTheMatch) {
  const auto whole = full_match_groups("id=_a1 end", R"(id=(_\w+) (\w+))");
  ASSERT_TRUE(whole);
  // Entry 0 is the whole match and the groups follow from 1.
  EXPECT_EQ(*whole, (std::vector<std::string>{"id=_a1 end", "_a1", "end"}));
  const auto first = search("12: -> FLOCK  ADVISORY  WRITE 345 08:", R"(^\d+: -> FLOCK +ADVISORY +WRITE +(\d+) )");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[1], "345");
  std::vector<std::string> versions;
  for (const auto& g : find_all(R"([{"v":2},{"v":3},{"v":4}])", R"(\{"v":(\d)\})")) versions.push_back(g[1]);
  EXPECT_EQ(versions, (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(find_all("abc", "x*").size(), 4u);  // an empty match at each place, the end too
}

TEST(Pattern, ABadPatternThrows) {
  // The group is opened but not closed.
  EXPECT_THROW(full_match("a", "(a"), std::invalid_argument);
  EXPECT_THROW(search("aa", R"((a)\1)"), std::invalid_argument);  // no back-references
}

}  // namespace
}  // namespace corvanta::testkit
