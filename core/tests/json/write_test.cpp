#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"

namespace corvanta::json {
namespace {

TEST(JsonWrite, StringEscapes) {
  std::string out;
  write_string(out, std::string("t\tq\"b\\s/\x01\x1f\x7f\b\f\r\n\xC3\xA9", 17));
  EXPECT_EQ(out, "\"t\\tq\\\"b\\\\s/\\u0001\\u001f\x7f\\b\\f\\r\\n\xC3\xA9\"");
  out.clear();
  write_string(out, std::string_view("a\0b", 3));
  EXPECT_EQ(out, "\"a\\u0000b\"");
}

// Long plain text is written in steps of several bytes: each byte that
// needs a look is found at whatever offset it sits, as it would be alone,
// and a character of several bytes may straddle a step.
TEST(JsonWrite, EveryByteIsWrittenTheSameAtEveryOffsetOfALongText) {
  const std::string plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef+/=";
  for (int b = 0; b < 256; ++b) {
    std::string alone;
    write_string(alone, std::string(1, static_cast<char>(b)));
    const std::string written = alone.substr(1, alone.size() - 2);
    for (std::size_t at = 0; at <= 20; ++at) {
      std::string out;
      write_string(out, plain.substr(0, at) + static_cast<char>(b) + plain.substr(at));
      EXPECT_EQ(out, "\"" + plain.substr(0, at) + written + plain.substr(at) + "\"") << "byte " << b << " at " << at;
    }
  }
  for (std::size_t at = 0; at <= 12; ++at) {
    const std::string text = plain.substr(0, at) + "\xE2\x82\xAC" + plain.substr(at);  // €
    std::string out;
    write_string(out, text);
    EXPECT_EQ(out, "\"" + text + "\"") << at;
  }
}

// What the writer makes is UTF-8 whatever it is given: each byte that
// starts no sequence becomes U+FFFD, and valid text passes unchanged.
TEST(JsonWrite, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"bad\xFF\xFEname.py", "bad" + r + r + "name.py"},
      {"\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC", "\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC"},  // é, 😀, €
      {"\xC0\xAF", r + r},                                                                   // overlong "/"
      {"\xED\xA0\x80", r + r + r},                                                           // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},                                                   // past U+10FFFF
      {"cut \xE2\x82", "cut " + r + r},  // a sequence cut by the end
      {"\x80\"", r + "\\\""},            // a lone continuation byte, then an escape
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    write_string(out, in);
    EXPECT_EQ(out, "\"" + want + "\"") << in;
    const auto back = parse(out);
    ASSERT_TRUE(back.ok()) << out;
  }
  // keys too, and through a tree
  Object o;
  o.push_back(Member{"k\xFF", Value(std::string("v\xFE"))});
  EXPECT_EQ(to_string(Value(std::move(o))), "{\"k" + r + "\":\"v" + r + "\"}");
}

TEST(JsonWrite, DoubleForms) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {12.34, "12.34"},
      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (auto [d, text] : cases) {
    std::string out;
    write_double(out, d);
    EXPECT_EQ(out, text) << d;
  }
}

TEST(JsonWrite, FloatForms) {
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {-0.0f, "-0.0"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.4e-45f, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (auto [f, text] : cases) {
    std::string out;
    write_float(out, f);
    EXPECT_EQ(out, text) << f;
  }
}

TEST(JsonWrite, StreamingWriterCompact) {
  std::string out = "prefix:";
  Writer w(out);
  w.begin_object()
      .field("id", "x")
      .field("n", 7)
      .field("neg", -3)
      .field("big", std::uint64_t{18446744073709551615ull})
      .field("f", 2.0)
      .field("none", std::optional<std::uint32_t>{})
      .field("some", std::optional<std::string>{"s"})
      .key("list")
      .begin_array()
      .value(true)
      .null()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .end_array()
      .key("raw")
      .raw(R"({"k":1})")
      .end_object();
  EXPECT_EQ(out, R"(prefix:{"id":"x","n":7,"neg":-3,"big":18446744073709551615,"f":2.0,"none":null,)"
                 R"("some":"s","list":[true,null,{},[]],"raw":{"k":1}})");
}

TEST(JsonWrite, PrettyForm) {
  auto v = parse(R"({"name":"a","list":[1,{"x":null}],"empty":{},"none":[]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v, Style::pretty),
            "{\n"
            "  \"name\": \"a\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": []\n"
            "}");
  EXPECT_EQ(to_string(Value(Array{}), true), "[]");
  EXPECT_EQ(to_string(Value(5), true), "5");
  // compact text made pretty is what the pretty writer writes, strings untouched
  for (const char* text : {R"({"name":"a","list":[1,{"x":null}],"empty":{},"none":[]})",
                           R"({"k:{,}[":"v\",[]{}:,","a":[[],[{}],-1500.0,7]})", "[]", "5", R"("\\")"}) {
    EXPECT_EQ(pretty_text(text), to_string(*parse(text), Style::pretty)) << text;
  }
}

TEST(JsonWrite, TreeKeepsOrderAnySortsAndKeepsLastDuplicate) {
  auto v = parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"c":0},"b":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), R"({"b":1,"a":{"z":[{"y":1,"x":2}],"c":0},"b":3})");
  std::string out;
  Writer(out).any(*v);
  EXPECT_EQ(out, R"({"a":{"c":0,"z":[{"x":2,"y":1}]},"b":3})");
  EXPECT_EQ(to_string(canonical(*v)), out);
}

TEST(JsonWrite, RoundTrips) {
  const char* texts[] = {
      R"({"s":"\u0001\t\"\\é","n":[0,-1,18446744073709551615,-9223372036854775808,0.1,1e300,-5e-324],"o":{"":null,"a":[[],{}]},"t":true,"f":false})",
      R"([])",
      R"("")",
  };
  for (const char* t : texts) {
    auto v = parse(t);
    ASSERT_TRUE(v) << t;
    for (Style s : {Style::compact, Style::pretty}) {
      auto again = parse(to_string(*v, s));
      ASSERT_TRUE(again) << to_string(*v, s);
      EXPECT_EQ(*again, *v) << to_string(*v, s);
    }
  }
}

}  // namespace
}  // namespace corvanta::json
