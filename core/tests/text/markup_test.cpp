#include <gtest/gtest.h>

#include "corvanta/text/markup.h"

namespace corvanta::text {
namespace {

using namespace std::string_view_literals;

TEST(MarkupEscaped, EscapesTable) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"A <b> page", "A &lt;b&gt; page"},
      // an ampersand first, so an entity already in the text shows as typed
      {"a &amp; b", "a &amp;amp; b"},
      {R"(https://idp.example/sso?tenant=a&x="1")", "https://idp.example/sso?tenant=a&amp;x=&quot;1&quot;"},
      {"it's", "it&#39;s"},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
      {"caf\xC3\xA9 \xFF a\0b"sv, "caf\xC3\xA9 \xFF a\0b"sv},  // other bytes as they are
  };
  for (const Case& c : cases) EXPECT_EQ(markup_escaped(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvanta::text
