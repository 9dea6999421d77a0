/*
 * Covers the JSON parser from accepted texts and exact error positions to number kinds, nesting
 * limits, skipped members and source offsets, and then path lookup in a parsed document. Most
 * tables compare one string, which is either the value written back compactly or the located
 * error. Parsed values remember the byte range they came from, and other code turns such offsets
 * into lines and columns. Repeated keys are kept in order, which matters to lookups by name and by
 * path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "corvanta/json/parse.h"
#include "corvanta/json/pointer.h"
#include "corvanta/json/write.h"

namespace corvanta::json {
namespace {

std::string outcome(std::string_view text, std::size_t max_depth = default_max_depth) {
  auto r = parse(text, max_depth);
  return r ? to_string(*r) : r.error().to_string();
}

struct Case {
  std::string text;
  std::string expected;  // compact form of the value, or the error with its position
};

// Columns count from 1 and name the byte at fault: in {"a" 1} the 1 stands at column 6. When the
// input ends too early, the column is the number of bytes on that line, hence 0 for empty text. A
// trailing comma is reported at the closing bracket after it, not at the comma. Repeated keys are
// accepted and written back unchanged.
TEST(JsonParse, AcceptedTextsAndErrors) {
  const Case cases[] = {
      {R"({"a":1,"b":[true,false,null,-2,1.5,"x"],"c":{}})", R"({"a":1,"b":[true,false,null,-2,1.5,"x"],"c":{}})"},
      {" \t\r\n{ \"a\" : [ 1 , 2 ] }\n ", R"({"a":[1,2]})"},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      // containers nested at every position, escaped and plain strings mixed
      {R"([[1],{"a":[2,{"b":[]}],"c\n":"d\t"},[[],[3,"e"]],"f\"",{"k\u0041":{"x":"y"}},{}])",
       R"([[1],{"a":[2,{"b":[]}],"c\n":"d\t"},[[],[3,"e"]],"f\"",{"kA":{"x":"y"}},{}])"},
      {R"(["\u00e9",["x\ny",{"":""}],"z"])", "[\"\xC3\xA9\",[\"x\\ny\",{\"\":\"\"}],\"z\"]"},
      {R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", "\"a\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xF0\x9F\x98\x80\""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {R"("a\qb")", "invalid escape at line 1 column 4"},
      {R"("\u12x4")", "invalid escape at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {R"({"a":1}x)", "trailing characters at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"[1.e3]", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"[-01]", "invalid number at line 1 column 4"},
      {"{\"a\":\n  [1,\n   }", "expected value at line 3 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << "text: " << c.text;
}

// Non-negative integers become u64 and negative ones i64. One step beyond either range, such as
// 18446744073709551616, falls back to f64 with no error. "-0" is f64 as well, since an integer
// cannot hold its sign.
TEST(JsonParse, NumberKinds) {
  struct N {
    std::string text;
    Kind kind;
  };
  const N cases[] = {
      {"0", Kind::u64},
      {"18446744073709551615", Kind::u64},
      {"18446744073709551616", Kind::f64},
      {"-1", Kind::i64},
      {"-9223372036854775808", Kind::i64},
      {"-9223372036854775809", Kind::f64},
      {"1.0", Kind::f64},
      {"1e2", Kind::f64},
      {"-0", Kind::f64},
  };
  for (const N& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_u64(), 18446744073709551615ull);
  EXPECT_EQ(parse("-9223372036854775808")->as_i64(), INT64_MIN);
  // The sign bit is tested because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(parse("-0")->as_f64()));
  // A number too small for a double becomes zero, while 1e400 in the table above is an error.
  EXPECT_EQ(parse("1e-400")->as_f64(), 0.0);
}

TEST(JsonParse, DoublesReadBackExactly) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    // Random bit patterns spread over all exponents, subnormals included, which random decimal
    // values would hardly reach.
    std::memcpy(&d, &bits, sizeof d);
    // JSON has no text for infinities or NaN, and a NaN would not compare equal to itself anyway.
    if (!std::isfinite(d)) continue;
    std::string text;
    write_double(text, d);
    auto r = parse(text);
    ASSERT_TRUE(r) << text;
    ASSERT_EQ(r->to_f64(), d) << text;
  }
  // texts with more digits than a double holds round to the nearest double
  EXPECT_EQ(parse("0.1000000000000000055511151231257827")->as_f64(), 0.1);
  // This value lies right at the border between subnormal and normal doubles, where rounding is
  // easy to get wrong.
  EXPECT_EQ(parse("2.2250738585072011e-308")->as_f64(), 2.2250738585072011e-308);
}

TEST(JsonParse, NestingLimit) {
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // With the default limit 127 levels pass and the 128th opening bracket is refused, so the error
  // column equals the level.
  EXPECT_TRUE(parse(nested(127)));
  EXPECT_EQ(outcome(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Objects and arrays share one count: with a limit of 2 the array is the third level and fails
  // at its bracket, column 11. The next line has a number there instead, and scalars add no level.
  EXPECT_EQ(outcome(R"({"a":{"b":[1]}})", 2), "recursion limit exceeded at line 1 column 11");
  EXPECT_TRUE(parse(R"({"a":{"b":1}})", 2));
}

TEST(JsonParse, SkippedMembersAreCheckedButNeitherBuiltNorLimited) {
  constexpr std::string_view kept[] = {"id", "p"};
  // The default limit of 3 includes the top object. In {"p":[[[1]]]} the third bracket is
  // therefore level four, refused at column 8.
  auto skipping = [&](const std::string& text, std::size_t max_depth = 3) {
    auto r = parse_skipping(text, max_depth, kept);
    return r ? to_string(*r) : r.error().to_string();
  };
  // 4000 levels are far beyond the limit of 3 yet pass inside a skipped member. Skipping has its
  // own bound: with 100000 brackets the error is at column 4101, and after the five bytes of {"x":
  // that is the 4096th bracket.
  const std::string deep = std::string(4000, '[') + std::string(4000, ']');
  const Case cases[] = {
      // unknown members become null however deep; kept ones are built
      {R"({"id":"a","x":)" + deep + R"(,"p":[1,{"y":2}],"z":{"q":"A"}})",
       R"({"id":"a","x":null,"p":[1,{"y":2}],"z":null})"},
      // a key spelt with an escape is the key it unescapes to
      {R"({"id":[[7]],"x":[{}]})", R"({"id":[[7]],"x":null})"},
      // the limit holds for kept members, at the level that breaks it
      {R"({"p":[[[1]]]})", "recursion limit exceeded at line 1 column 8"},
      // syntax inside a skipped value is still checked, with the usual texts
      {R"({"x":[1,],"id":1})", "trailing comma at line 1 column 9"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":[[)", "EOF while parsing a list at line 1 column 7"},
      {R"({"x":{"a":})", "expected value at line 1 column 11"},
      // deeper than the stack allows is refused, never a crash
      {R"({"x":)" + std::string(100000, '[') + "}", "recursion limit exceeded at line 1 column 4101"},
      // not an object at the top: read as parse reads it
      {"[[[1]]]", "[[[1]]]"},
      {"[[[[1]]]]", "recursion limit exceeded at line 1 column 4"},
  };
  // The failure message is cut to 80 bytes because some of these texts run to thousands.
  for (const auto& c : cases) EXPECT_EQ(skipping(c.text), c.expected) << c.text.substr(0, 80);
  // the span of a skipped value still covers its text
  auto r = parse_skipping(R"({"x" : [1, [2]] ,"id":1})", 3, kept);
  ASSERT_TRUE(r);
  // The skipped value reads as null, but its range still covers [1, [2]]: eight bytes, from offset
  // 7 up to but not including 15.
  const auto& x = r->as_object()[0].value;
  EXPECT_EQ(x.begin(), 7u);
  EXPECT_EQ(x.end(), 15u);
}

// Ranges are half-open, so end minus begin is the length of the text. key_end lies just past the
// key's closing quote; for "p" that leaves out the space before the colon.
TEST(JsonParse, OffsetsOfValuesAndKeys) {
  const std::string text = R"({"id": "x\n", "p" : [1, {"a": null}] } )";
  auto r = parse(text);
  ASSERT_TRUE(r);
  const Object& top = r->as_object();
  EXPECT_EQ(r->begin(), 0u);
  EXPECT_EQ(r->end(), text.rfind('}') + 1);
  EXPECT_EQ(top[0].key_end, text.find(':'));
  EXPECT_EQ(top[0].value.as_string(), "x\n");
  // The range covers the raw text with its quotes and escape, while as_string gives the unescaped
  // content.
  EXPECT_EQ(text.substr(top[0].value.begin(), top[0].value.end() - top[0].value.begin()), R"("x\n")");
  EXPECT_EQ(top[1].key_end, text.find(R"("p")") + 3);
  const Value& arr = top[1].value;
  EXPECT_EQ(text.substr(arr.begin(), arr.end() - arr.begin()), R"([1, {"a": null}])");
  const Value& one = arr.as_array()[0];
  EXPECT_EQ(text.substr(one.begin(), one.end() - one.begin()), "1");
  const Value& inner = arr.as_array()[1];
  EXPECT_EQ(text.substr(inner.begin(), inner.end() - inner.begin()), R"({"a": null})");
  const Value& null = inner.as_object()[0].value;
  EXPECT_EQ(text.substr(null.begin(), null.end() - null.begin()), "null");
}

TEST(JsonParse, EscapedKeysAreUnescaped) {
  auto r = parse(R"({"typ\u0065":1,"a\"b":2})");
  ASSERT_TRUE(r);
  // Stops the test here if the key is not found, before the next line dereferences the pointer.
  ASSERT_NE(r->find("type"), nullptr);
  EXPECT_EQ(r->find("type")->as_u64(), 1u);
  EXPECT_EQ(r->find("a\"b")->as_u64(), 2u);
  // key_end counts bytes as written in the text, so the escapes in both keys count at full length
  // and not as the single characters they stand for.
  EXPECT_EQ(r->as_object()[1].key_end, std::string_view(R"({"typ\u0065":1,"a\"b")").size());
}

// find returns the first of the repeated keys and find_last the last. On a value that is not an
// object, find_last gives null instead of failing.
TEST(JsonParse, RepeatedKeysAreKeptAndTheLastCanBeFound) {
  auto r = parse(R"({"k":1,"x":true,"k":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_object().size(), 3u);
  EXPECT_EQ(r->find("k")->as_u64(), 1u);
  EXPECT_EQ(r->find_last("k")->as_u64(), 2u);
  EXPECT_EQ(r->find_last("none"), nullptr);
  EXPECT_EQ(parse("[1]")->find_last("k"), nullptr);
}

TEST(JsonParse, PositionCountsLinesAndBytes) {
  EXPECT_EQ(position("ab\ncd", 0), (Position{1, 0}));
  EXPECT_EQ(position("ab\ncd", 2), (Position{1, 2}));
  EXPECT_EQ(position("ab\ncd", 3), (Position{2, 0}));
  EXPECT_EQ(position("ab\ncd", 99), (Position{2, 2}));
  EXPECT_EQ(position("\xC3\xA9x", 3), (Position{1, 3}));
}

}  // namespace
}  // namespace corvanta::json

namespace corvanta::json {
namespace {

TEST(JsonPointer, NamesAValueOrNothing) {
  // The document has keys containing a slash and a tilde, an empty key, a repeated key, and
  // "tracks" at two levels, so a lookup that ignored the path's structure would return the wrong
  // value.
  const Value doc =
      parse(R"({"data":{"tracks":[{"id":"t1"},null],"a/b":1,"m~n":2,"":3},"dup":1,"dup":2,"tracks":"top"})").value();
  struct Case {
    const char* path;
    const char* found;  // the value written compactly, or nullptr for nothing
  };
  // In a path ~1 stands for a slash and ~0 for a tilde; ~2 is no escape, so nothing is found.
  // Array indexes take no leading zero, and "-" names no element. "/data/" ends in an empty name
  // and so finds the empty key, "/dup" finds the last duplicate, and a path without its leading
  // slash finds nothing.
  const Case cases[] = {
      {"/data/tracks/0/id", R"("t1")"},
      {"/data/tracks/1", "null"},
      {"/data/tracks/2", nullptr},
      {"/data/tracks/01", nullptr},
      {"/data/tracks/-", nullptr},
      {"/data/tracks/0/id/x", nullptr},
      {"/data/a~1b", "1"},
      {"/data/m~0n", "2"},
      {"/data/m~2n", nullptr},
      {"/data/", "3"},
      {"/dup", "2"},
      {"/tracks", R"("top")"},
      {"/missing", nullptr},
      {"data", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Value* v = pointer(doc, c.path);
    // Null here means that nothing was found. A JSON null that was found is a real value and is
    // expected as the text "null".
    if (c.found == nullptr) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(to_string(*v), c.found);
    }
  }
  // Comparing addresses shows that the empty path gives the document itself, not a copy; the
  // results point into doc, which must outlive them.
  EXPECT_EQ(pointer(doc, ""), &doc);
}

}  // namespace
}  // namespace corvanta::json
