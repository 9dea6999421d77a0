#include <gtest/gtest.h>

#include "corvanta/text/quoted.h"

namespace corvanta::text {
namespace {

using namespace std::string_view_literals;

TEST(Quoted, EscapesTable) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"/a \"b\"\\c\n\x01", R"("/a \"b\"\\c\n\u{1}")"},
      {"\r\t", R"("\r\t")"},
      {"\x1f\x7f", R"("\u{1f}\u{7f}")"},
      {"a\0b"sv, R"("a\0b")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable non-ASCII stays as it is
      {"\xFF", "\"\xFF\""},                                          // bytes are not repaired here
      // a combining accent, a no-break space, a soft hyphen and a line
      // separator would hide in the text
      {"e\xCC\x81 \xC2\xA0\xC2\xAD\xE2\x80\xA8", R"("e\u{301} \u{a0}\u{ad}\u{2028}")"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::quoted(c.in), c.out) << c.in;
}

TEST(Quoted, Paths) {
  EXPECT_EQ(quoted_path("/a \"b\"\\c\n\x01"), R"("/a \"b\"\\c\n\u{1}")");
  // a path's bytes that are not UTF-8 show as U+FFFD
  EXPECT_EQ(quoted_path(std::filesystem::path("/tmp/\xFFx")), "\"/tmp/\xEF\xBF\xBDx\"");
}

}  // namespace
}  // namespace corvanta::text
