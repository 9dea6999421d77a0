/*
 * Pins the wording and position of errors raised when parsed JSON is read into typed records,
 * along with the values that come out. Text is parsed first, then a reader walks the value and
 * either fills its target or reports a failure, which is turned into a line and column using the
 * original text. The small helpers fold success and failure into one string, so a table row can
 * hold either. Record readers are exercised in object and array form, then number, enumeration and
 * container readers on their own.
 */
#include <gtest/gtest.h>

#include <map>

#include "corvanta/json/parse.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/file.h"
#include "corvanta/json/write.h"
#include "json_test/probe_records.h"

namespace corvanta::json {
namespace {

using namespace corvanta::json::test;

TEST(JsonDescribe, ValuesAndTemplates) {
  const std::pair<Value, const char*> cases[] = {
      {Value(5), "integer `5`"},
      {Value(-1), "integer `-1`"},
      {Value(1.5), "floating point `1.5`"},
      {Value(1.0), "floating point `1.0`"},
      {Value(0.1), "floating point `0.1`"},
      {Value(1e20), "floating point `100000000000000000000.0`"},
      {Value(-0.0), "floating point `-0.0`"},
      // the shortest digits that read back, never an exponent
      {Value(0.1 + 0.2), "floating point `0.30000000000000004`"},
      {Value(1e-7), "floating point `0.0000001`"},
      {Value(123456.789e3), "floating point `123456789.0`"},
      {Value("x"), "string \"x\""},
      {Value("a\"b\\c\n\t\x01"), "string \"a\\\"b\\\\c\\n\\t\\u{1}\""},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {Value(), "null"},
      {Value(Array{Value(1)}), "sequence"},
      {Value(Object{}), "map"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(describe(v), text);
  // The same null has two names: "null" by default and "unit value" on request. The record readers
  // below report the second.
  EXPECT_EQ(describe(Value(), NullWord::unit_value), "unit value");

  // The wording depends on the count: one name stands alone, two are joined by "or", three become
  // a list after "one of". An empty list of variants has a sentence of its own.
  EXPECT_EQ(expected_names({"a"}), "`a`");
  EXPECT_EQ(expected_names({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(expected_names({"Request", "Response", "Event"}), "one of `Request`, `Response`, `Event`");
  const std::string_view three[] = {"Request", "Response", "Event"};
  EXPECT_EQ(unknown_variant("request", three),
            "unknown variant `request`, expected one of `Request`, `Response`, `Event`");
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(missing_field("type"), "missing field `type`");
  EXPECT_EQ(duplicate_field("kind"), "duplicate field `kind`");
  EXPECT_EQ(invalid_type("map", "u32"), "invalid type: map, expected u32");
  EXPECT_EQ(invalid_value("integer `300`", "u8"), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(invalid_length(3, "2 elements in sequence"), "invalid length 3, expected 2 elements in sequence");
}

// The version of Containers read from the text, or the located error.
std::string outcome_of_containers(std::string_view text) {
  // A failed read inside the callback comes back as an error that already has its line and column,
  // so no separate locate step is needed here.
  auto r = read_document(text, [](const Value& v) { return fields::read_or_throw(v, read_containers); });
  return r ? r->version : r.error().to_string();
}

// The read record written back, or the error located in the text.
template <class R>
std::string outcome(std::string_view text, bool (*read)(const Value&, R&, fields::Failure&)) {
  auto v = parse(text);
  if (!v) return v.error().to_string();
  auto r = try_read([&] { return fields::read_or_throw(*v, read); });
  // The reader sees only the value, not the text, so its error gets a line and column only once
  // locate is given the same text that was parsed.
  if (!r) return Error(r.error()).locate(text).to_string();
  std::string out;
  Writer w(out);
  // All four fields are written, even those the input left out, so defaults show up in the result:
  // an absent limit as null and an absent flag as true.
  w.begin_object().field("name", r->name).field("limit", r->limit).key("tags").begin_array();
  for (const auto& t : r->tags) w.value(t);
  w.end_array().field("flag", r->flag).end_object();
  return out;
}

// Columns point at the end of the offending item: a repeated key at its closing quote (18 in the
// first such row), a wrong scalar at its last byte, a missing field at the closing brace. A
// container of the wrong type is reported just before its bracket, as with column 19 for the tags
// given as a map. Names are case-sensitive, and unknown ones are passed over. A repeated limit is
// refused even when the first was null, so presence is tracked apart from the value.
TEST(JsonRecord, ObjectFormRules) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"a","tags":[]})", R"({"name":"a","limit":null,"tags":[],"flag":true})"},
      {R"({"name":"a","limit":null,"tags":["x"],"extra":[1,{"y":2}],"Name":5})",
       R"({"name":"a","limit":null,"tags":["x"],"flag":true})"},
      {R"({"flag":false,"tags":["p","q"],"limit":4294967295,"name":"b"})",
       R"({"name":"b","limit":4294967295,"tags":["p","q"],"flag":false})"},
      {R"({"name":"a","name":"a","tags":[]})", "duplicate field `name` at line 1 column 18"},
      {R"({"limit":null,"limit":1})", "duplicate field `limit` at line 1 column 21"},
      {R"({"limit":1})", "missing field `name` at line 1 column 11"},
      {R"({"Name":"a","tags":[]})", "missing field `name` at line 1 column 22"},
      {R"({"tags":[] ,"name":"a" })", R"({"name":"a","limit":null,"tags":[],"flag":true})"},
      {"{\"name\":\"a\"\n}", "missing field `tags` at line 2 column 1"},
      {R"({"name":null,"tags":[]})", "invalid type: unit value, expected a string at line 1 column 12"},
      {R"({"name":"a","limit":-1,"tags":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","limit":4294967296,"tags":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"a","limit":1.5,"tags":[]})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"name":"a","limit":"7","tags":[]})", "invalid type: string \"7\", expected u32 at line 1 column 23"},
      {R"({"name":"a","tags":[],"flag":null})", "invalid type: unit value, expected a boolean at line 1 column 33"},
      {R"({"name":"a","tags":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 22"},
      {R"({"name":"a","tags":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {R"({"name":"a","tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 21"},
      // an error inside a member comes before a missing field
      {R"({"limit":true})", "invalid type: boolean `true`, expected u32 at line 1 column 13"},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(outcome(text, read_probe), expected) << text;
}

// Elements are taken by position. Only the trailing flag may be left out, so three elements are
// enough, while one gives "invalid length 1" at the closing bracket. The bool picks the reader:
// both accept the same arrays but word a surplus element differently, "4 elements in sequence"
// against "fewer elements in array".
TEST(JsonRecord, ArrayFormAndOtherValues) {
  const std::tuple<const char*, bool, const char*> cases[] = {
      {R"(["a",null,["x"],false])", false, R"({"name":"a","limit":null,"tags":["x"],"flag":false})"},
      {R"(["a",3,[]])", false, R"({"name":"a","limit":3,"tags":[],"flag":true})"},
      {R"(["a",3,[]])", true, R"({"name":"a","limit":3,"tags":[],"flag":true})"},
      {R"(["a"])", false, "invalid length 1, expected struct Probe with 4 elements at line 1 column 5"},
      {R"([])", true, "invalid length 0, expected struct ProbeDocument with 4 elements at line 1 column 2"},
      {R"(["a",null,[],true,1])", false, "invalid length 5, expected 4 elements in sequence at line 1 column 20"},
      {R"(["a",null,[],true,1])", true, "invalid length 5, expected fewer elements in array at line 1 column 20"},
      {R"([1,null,[]])", false, "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"("x")", false, "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
      {"null", false, "invalid type: unit value, expected struct Probe at line 1 column 4"},
      {"7", true, "invalid type: integer `7`, expected struct ProbeDocument at line 1 column 1"},
  };
  for (auto [text, document, expected] : cases)
    EXPECT_EQ(document ? outcome(text, read_probe_document) : outcome(text, read_probe), expected) << text;
}

// A record with a single field needs the singular "1 element" in both the too-short and the
// too-long message.
TEST(JsonRecord, OneElementLengthText) {
  auto read_error = [](std::string_view text, auto read) {
    auto v = parse(text);
    auto r = try_read([&] { return fields::read_or_throw(*v, read); });
    // The bare message is returned without locate, so these expectations carry no line or column.
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(read_error("[]", read_one_document), "invalid length 0, expected struct OneDocument with 1 element");
  EXPECT_EQ(read_error("[1,2]", read_one), "invalid length 2, expected 1 element in sequence");
}

// Single-value readers return false and fill a string instead of throwing. T is deduced from the
// reader's signature, so the caller names no target type.
template <class T>
std::string leaf_error(const char* text, bool (*read)(const Value&, T&, std::string&)) {
  auto v = parse(text);
  if (!v) return "parse: " + v.error().to_string();
  T out{};
  std::string err;
  return read(*v, out, err) ? "ok" : err;
}

// A number of the right kind that does not fit is an invalid value; one of another kind is an
// invalid type. So 300 fails for u8 by value, while 10.0 fails for u64 by type although it is
// whole.
TEST(JsonRecord, NumberReaders) {
  EXPECT_EQ(leaf_error("300", fields::read_u8), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(leaf_error("255", fields::read_u8), "ok");
  EXPECT_EQ(leaf_error("65536", fields::read_u16), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(leaf_error("-5", fields::read_u64), "invalid value: integer `-5`, expected u64");
  EXPECT_EQ(leaf_error("10.0", fields::read_u64), "invalid type: floating point `10.0`, expected u64");
  EXPECT_EQ(leaf_error("\"x\"", fields::read_usize), "invalid type: string \"x\", expected usize");
  // The unary plus turns the lambda into a plain function pointer. Without it leaf_error could not
  // deduce T, because deduction does not look through a closure's conversion.
  const auto read_i8 =
      +[](const Value& v, std::int8_t& o, std::string& e) { return fields::read_integer(v, o, e, "i8"); };
  EXPECT_EQ(leaf_error("-128", read_i8), "ok");
  EXPECT_EQ(leaf_error("128", read_i8), "invalid value: integer `128`, expected i8");
  EXPECT_EQ(leaf_error("3000000000", fields::read_i32), "invalid value: integer `3000000000`, expected i32");
  EXPECT_EQ(leaf_error("-3000000000", fields::read_i32), "invalid value: integer `-3000000000`, expected i32");
  EXPECT_EQ(leaf_error("18446744073709551615", fields::read_i64),
            "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(leaf_error("true", fields::read_f64), "invalid type: boolean `true`, expected f64");
  EXPECT_EQ(leaf_error("null", fields::read_f64), "invalid type: unit value, expected f64");
  double d = 0;
  std::int64_t i = 0;
  std::uint32_t u = 0;
  std::string err;
  // A floating-point field accepts integers of either sign, though an integer field does not
  // accept 10.0.
  EXPECT_TRUE(fields::read_f64(*parse("2"), d, err) && d == 2.0);
  EXPECT_TRUE(fields::read_f64(*parse("-2"), d, err) && d == -2.0);
  // A non-negative integer is parsed as unsigned, so this checks that the largest signed value
  // still passes into the signed reader.
  EXPECT_TRUE(fields::read_i64(*parse("9223372036854775807"), i, err) && i == INT64_MAX);
  EXPECT_TRUE(fields::read_u32(*parse("4294967295"), u, err) && u == 4294967295u);
}

TEST(JsonRecord, EnumerationsListsMapsAliasesAndAny) {
  const std::string_view names[] = {"low", "high", "custom"};
  // Success gives the position in names as text, so "high" yields "1"; failure gives the message.
  auto enum_outcome = [&](const char* text) {
    std::size_t index = 0;
    std::string err;
    return fields::read_unit_enum(*parse(text), names, index, err) ? std::to_string(index) : err;
  };
  EXPECT_EQ(enum_outcome(R"("high")"), "1");
  // A variant may also be written as a map with exactly one key, whose value must be null. Maps
  // with no key or two are refused, and so is the value 1.
  EXPECT_EQ(enum_outcome(R"({"low":null})"), "0");
  EXPECT_EQ(enum_outcome(R"("HIGH")"), "unknown variant `HIGH`, expected one of `low`, `high`, `custom`");
  EXPECT_EQ(enum_outcome("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(enum_outcome(R"({"low":null,"high":null})"), "invalid value: map, expected map with a single key");
  // a position is no name, whether or not a name stands there
  EXPECT_EQ(enum_outcome("1"), "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(enum_outcome("0"), "invalid type: integer `0`, expected variant identifier");
  EXPECT_EQ(enum_outcome("3"), "invalid type: integer `3`, expected variant identifier");
  EXPECT_EQ(enum_outcome("-1"), "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(enum_outcome(R"({"low":1})"), "invalid type: integer `1`, expected unit variant");

  // The text repeats the key "b" inside texts and spells version as "ver". In a map a repeated key
  // is no error and the last value wins, so "b" ends as "3"; a repeated record field is refused.
  auto c =
      fields::read_or_throw(*parse(R"({"lists":[[1,2],[],[3]],"optionals":[1,null],"texts":{"b":"1","a":"2","b":"3"},)"
                                   R"("any":{"z":null,"a":[{"d":1,"c":2}]},"ver":"2"})"),
                            read_containers);
  EXPECT_EQ(c.lists, (std::vector<std::vector<std::uint8_t>>{{1, 2}, {}, {3}}));
  EXPECT_EQ(c.optionals, (std::vector<std::optional<std::uint32_t>>{1u, std::nullopt}));
  EXPECT_EQ(c.texts, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  // The free-form member comes back with its keys sorted at both levels: z before a in the input,
  // a before z here, and likewise c and d inside the array.
  EXPECT_EQ(to_string(c.any), R"({"a":[{"c":2,"d":1}],"z":null})");
  EXPECT_EQ(c.version, "2");
  // The version is absent here, so its default of "1.0.0" is reported and no missing-field error
  // is raised.
  EXPECT_EQ(outcome_of_containers(R"({"lists":[],"optionals":[],"texts":{},"any":null})"), "1.0.0");
  EXPECT_EQ(outcome_of_containers(R"({"lists":[],"optionals":[],"texts":[],"any":null})"),
            "invalid type: sequence, expected a map at line 1 column 35");
  // an alias is the same field: both names are a duplicate
  EXPECT_EQ(outcome_of_containers(R"({"version":"a","lists":[],"optionals":[],"texts":{},"any":1,"ver":"b"})"),
            "duplicate field `version` at line 1 column 65");
}

}  // namespace
}  // namespace corvanta::json
