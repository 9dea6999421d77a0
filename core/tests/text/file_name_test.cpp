#include <gtest/gtest.h>

#include <string>

#include "corvanta/text/file_name.h"
#include "corvanta/text/utf8.h"

namespace corvanta::text {
namespace {

using namespace std::string_view_literals;

TEST(FileName, EachNameRoundTripsAndItsTextIsUtf8) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  const Case cases[] = {
      {""sv, ""sv},
      {"plain.txt"sv, "plain.txt"sv},
      {"caf\xC3\xA9/\xF0\x9F\x98\x80 x.md"sv, "caf\xC3\xA9/\xF0\x9F\x98\x80 x.md"sv},  // UTF-8 travels as it is
      {"latin\xE9.txt"sv, "latin\0e9.txt"sv},
      {"\xFF"sv, "\0ff"sv},
      {"a\xC3"sv, "a\0c3"sv},        // a sequence cut by the end
      {"\xC0\xAF"sv, "\0c0\0af"sv},  // an overlong "/" stays two bytes
      {"\xED\xA0\x80"sv,
       "\0ed\0a0\0"
       "80"sv},  // a surrogate
      {"d\xE9j\xC3\xA0/\x80"sv,
       "d\0e9j\xC3\xA0/\0"
       "80"sv},
  };
  for (const auto& c : cases) {
    const std::string text = file_name_text(c.name);
    EXPECT_EQ(text, c.text) << utf8_lossy(c.name);
    EXPECT_TRUE(is_valid_utf8(text));
    const auto back = file_name_bytes(text);
    ASSERT_TRUE(back.has_value()) << utf8_lossy(c.name);
    EXPECT_EQ(*back, c.name);
  }
}

TEST(FileName, TextsNoNameWritesAreRefused) {
  const std::string_view refused[] = {
      "a\0"sv,    // cut
      "a\0e"sv,   // one digit
      "a\0E9"sv,  // upper case: not the one spelling
      "a\0zz"sv,
      "\0"
      "2f"sv,  // "/" hidden
      "..\0"
      "2fx"sv,
      "\0c3\0a9"sv,  // "é", which UTF-8 carries
      "\0"
      "00"sv,  // a NUL, which no name holds
  };
  for (std::string_view text : refused) {
    std::string why;
    EXPECT_FALSE(file_name_bytes(text, &why).has_value()) << utf8_lossy(text);
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
}  // namespace corvanta::text
