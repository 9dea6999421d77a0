#include "corvanta/text/unicode_case.h"

#include <gtest/gtest.h>

namespace corvanta::text {
namespace {

TEST(UnicodeCase, FullMappingsOfTheRootLocale) {
  struct Case {
    std::string_view in;
    std::string_view lower;
    std::string_view upper;
  };
  const Case cases[] = {
      {"Hello, World 42", "hello, world 42", "HELLO, WORLD 42"},
      {"stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e",
       "STRASSE"},                                                   // one letter becomes two
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "\xC4\xB0STANBUL"},    // dotted capital I keeps its dot
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82", "\xCE\x9F\xCE\xA3"},  // a final capital sigma lowers to "ς"
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
  }
}

}  // namespace
}  // namespace corvanta::text
