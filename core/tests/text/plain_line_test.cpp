// An agent's message or report as one line a person reads.

#include "corvanta/text/plain_line.h"

#include <gtest/gtest.h>

#include <string>

namespace corvanta::text {
namespace {

TEST(PlainLine, FirstLineWithoutMarkdownMarksAndMarkedWhenMoreFollows) {
  const std::pair<std::string, std::string> cases[] = {
      {"## Report\n\nAll **tests** pass.", "Report \u2026"},
      {"\n\n  Done: `add()` returns __3__  \n", "Done: add() returns 3"},
      {"- first item\n- second", "first item \u2026"},
      {"> 12. quoted and numbered", "quoted and numbered"},
      {"#hashtag stays", "#hashtag stays"},
      {"3.14 is not a list", "3.14 is not a list"},
      {"a * b and snake_case stay", "a * b and snake_case stay"},
      {"   \n\t\n", ""},
      {"", ""},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(plain_line(text), line) << text;
}

TEST(PlainLine, CutsAtAWordWithinTheBound) {
  EXPECT_EQ(plain_line("one two three four", 12), "one two \u2026");
  // a single long word is cut inside it, at a character's start
  EXPECT_EQ(plain_line("\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9 \u2026");
}

}  // namespace
}  // namespace corvanta::text
