/*
 * Checks three percent-encoding forms against one table of inputs.
 */
#include "corvanta/http/url_encoding.h"

#include <gtest/gtest.h>

namespace corvanta::http {
namespace {

TEST(UrlEncoding, EachFormEscapesWhatWouldChangeTheUrl) {
  struct Case {
    std::string_view in;
    std::string query;
    std::string segment;
    std::string path;
  };
  // The slash and colon in "chat:s1/r2?x#y" survive only in the path form, while ? and # are
  // escaped in all three. Text outside ASCII is escaped per UTF-8 byte, so C3 BC becomes %C3%BC.
  // Only the segment form escapes lone dots.
  const Case cases[] = {
      {"plain-Value_1.~", "plain-Value_1.~", "plain-Value_1.~", "plain-Value_1.~"},
      {"a b&c=d", "a%20b%26c%3Dd", "a%20b%26c%3Dd", "a%20b%26c%3Dd"},
      {"chat:s1/r2?x#y", "chat%3As1%2Fr2%3Fx%23y", "chat%3As1%2Fr2%3Fx%23y", "chat%3As1/r2%3Fx%23y"},
      {"..", "..", "%2E%2E", ".."},  // a lone dot segment would step up in a path
      {".", ".", "%2E", "."},
      {"gr\xC3\xBC\xC3\x9F"
       "e",
       "gr%C3%BC%C3%9Fe", "gr%C3%BC%C3%9Fe", "gr%C3%BC%C3%9Fe"},
      {"100%", "100%25", "100%25", "100%25"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(query_value(c.in), c.query) << c.in;
    EXPECT_EQ(path_segment(c.in), c.segment) << c.in;
    EXPECT_EQ(path_value(c.in), c.path) << c.in;
  }
}

}  // namespace
}  // namespace corvanta::http
