// Splitting command output into lines and tab-separated fields.

#include "corvanta/text/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta::text {
namespace {

using Views = std::vector<std::string_view>;

TEST(SplitLines, CutsAfterEachLineFeedAndDropsTheCarriageReturnBeforeIt) {
  const std::vector<std::pair<std::string, Views>> cases = {
      {"", {}},         {"a", {"a"}},         {"a\n", {"a"}}, {"a\r\nb\n", {"a", "b"}}, {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},     {"a\rb\n", {"a\rb"}},  // only a carriage return right before the line feed goes
      {"x\r", {"x\r"}},                        // no line feed: the text stays as it is
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(split_lines(text), expected) << text;
}

TEST(SplitFields, CutsAtEveryTabAndKeepsEmptyFields) {
  EXPECT_EQ(split_fields(""), Views{""});
  EXPECT_EQ(split_fields("12\t3\tpath with spaces"), (Views{"12", "3", "path with spaces"}));
  EXPECT_EQ(split_fields("-\t-\t"), (Views{"-", "-", ""}));
}

}  // namespace
}  // namespace corvanta::text
