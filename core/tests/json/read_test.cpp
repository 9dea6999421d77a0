#include <gtest/gtest.h>

#include <map>

#include "corvanta/json/parse.h"
#include "corvanta/json/read.h"
#include "corvanta/json/write.h"

namespace corvanta::json {
namespace {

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
  EXPECT_EQ(describe(Value(), NullWord::unit_value), "unit value");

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

// A record with every kind of presence: name (required), limit (optional),
// tags (required list), flag (defaulted).
struct Probe {
  std::string name;
  std::optional<std::uint32_t> limit;
  std::vector<std::string> tags;
  bool flag = true;
};

constexpr Field probe_fields[] = {{"name"}, {"limit", optional}, {"tags"}, {"flag", defaulted}};

Probe read_probe(const Value& v, RecordForm form, std::string_view expecting = "struct Probe") {
  Probe out;
  read_record(v, {expecting, probe_fields, form}, [&](std::size_t i, const Value& f) {
    switch (i) {
      case 0: out.name = read_string(f); break;
      case 1: out.limit = read_u32(f); break;
      case 2: out.tags = read_list(f, read_string); break;
      case 3: out.flag = read_bool(f); break;
    }
  });
  return out;
}

// The read record written back, or the error located in the text.
std::string outcome(std::string_view text, RecordForm form = RecordForm::held,
                    std::string_view expecting = "struct Probe") {
  auto v = parse(text);
  if (!v) return v.error().to_string();
  auto r = try_read([&] { return read_probe(*v, form, expecting); });
  if (!r) return Error(r.error()).locate(text).to_string();
  std::string out;
  Writer w(out);
  w.begin_object().field("name", r->name).field("limit", r->limit).key("tags").begin_array();
  for (const auto& t : r->tags) w.value(t);
  w.end_array().field("flag", r->flag).end_object();
  return out;
}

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
      {R"({"name":"a","limit":1.5,"tags":[]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"name":"a","limit":"7","tags":[]})", "invalid type: string \"7\", expected u32 at line 1 column 23"},
      {R"({"name":"a","tags":[],"flag":null})", "invalid type: unit value, expected a boolean at line 1 column 33"},
      {R"({"name":"a","tags":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 22"},
      {R"({"name":"a","tags":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {R"({"name":"a","tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 21"},
      // an error inside a member comes before a missing field
      {R"({"limit":true})", "invalid type: boolean `true`, expected u32 at line 1 column 13"},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(outcome(text), expected) << text;
}

TEST(JsonRecord, ArrayFormAndOtherValues) {
  const std::tuple<const char*, RecordForm, const char*> cases[] = {
      {R"(["a",null,["x"],false])", RecordForm::held, R"({"name":"a","limit":null,"tags":["x"],"flag":false})"},
      {R"(["a",3,[]])", RecordForm::held, R"({"name":"a","limit":3,"tags":[],"flag":true})"},
      {R"(["a"])", RecordForm::held, "invalid length 1, expected struct Probe with 4 elements at line 1 column 5"},
      {R"([])", RecordForm::document, "invalid length 0, expected struct Probe with 4 elements at line 1 column 2"},
      {R"(["a",null,[],true,1])", RecordForm::held,
       "invalid length 5, expected 4 elements in sequence at line 1 column 20"},
      {R"(["a",null,[],true,1])", RecordForm::document,
       "invalid length 5, expected fewer elements in array at line 1 column 20"},
      {R"([1,null,[]])", RecordForm::held, "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"("x")", RecordForm::held, "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
      {"null", RecordForm::held, "invalid type: unit value, expected struct Probe at line 1 column 4"},
      {"7", RecordForm::document, "invalid type: integer `7`, expected struct Probe at line 1 column 1"},
  };
  for (auto [text, form, expected] : cases) EXPECT_EQ(outcome(text, form), expected) << text;

  const char* variant = "struct variant WsResponse::Probe";
  EXPECT_EQ(outcome(R"(["a",null,[]])", RecordForm::variant_data, variant),
            "invalid type: sequence, expected struct variant WsResponse::Probe at line 1 column 0");
  EXPECT_EQ(outcome("null", RecordForm::variant_data, variant),
            "invalid type: null, expected struct variant WsResponse::Probe at line 1 column 4");
  EXPECT_EQ(outcome(R"({"name":"v","tags":[]})", RecordForm::variant_data, variant),
            R"({"name":"v","limit":null,"tags":[],"flag":true})");
}

TEST(JsonRecord, OneElementLengthText) {
  constexpr Field one[] = {{"count"}};
  auto v = parse("[]");
  auto r = try_read([&] {
    read_record(*v, {"struct variant ContextSource::RecentCommits", one, RecordForm::document},
                [](std::size_t, const Value&) {});
    return 0;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid length 0, expected struct variant ContextSource::RecentCommits with 1 element");
  auto w = parse("[1,2]");
  auto r2 = try_read([&] {
    read_record(*w, {"struct X", one, RecordForm::held}, [](std::size_t, const Value&) {});
    return 0;
  });
  EXPECT_EQ(r2.error().message, "invalid length 2, expected 1 element in sequence");
}

std::string read_error(const char* text, auto read) {
  auto v = parse(text);
  if (!v) return "parse: " + v.error().to_string();
  try {
    read(*v);
  } catch (const ReadError& e) {
    return e.error().message;
  }
  return "ok";
}

TEST(JsonRecord, NumberReaders) {
  EXPECT_EQ(read_error("300", read_u8), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(read_error("255", read_u8), "ok");
  EXPECT_EQ(read_error("65536", read_u16), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_error("-5", read_u64), "invalid value: integer `-5`, expected u64");
  EXPECT_EQ(read_error("10.0", read_u64), "invalid type: floating point `10.0`, expected u64");
  EXPECT_EQ(read_error("\"x\"", read_usize), "invalid type: string \"x\", expected usize");
  EXPECT_EQ(read_error("-128", read_i8), "ok");
  EXPECT_EQ(read_error("128", read_i8), "invalid value: integer `128`, expected i8");
  EXPECT_EQ(read_error("3000000000", read_i32), "invalid value: integer `3000000000`, expected i32");
  EXPECT_EQ(read_error("-3000000000", read_i32), "invalid value: integer `-3000000000`, expected i32");
  EXPECT_EQ(read_error("18446744073709551615", read_i64),
            "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(read_error("true", read_f64), "invalid type: boolean `true`, expected f64");
  EXPECT_EQ(read_error("null", read_f64), "invalid type: unit value, expected f64");
  EXPECT_EQ(read_f64(*parse("2")), 2.0);
  EXPECT_EQ(read_f64(*parse("-2")), -2.0);
  EXPECT_EQ(read_i64(*parse("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(read_u32(*parse("4294967295")), 4294967295u);
}

TEST(JsonRecord, EnumerationsListsMapsAndAny) {
  const std::string_view names[] = {"low", "high", "custom"};
  EXPECT_EQ(read_tagged(*parse(R"("high")"), names).index, 1u);
  Value custom = *parse(R"({"custom":"text"})");
  Tagged t = read_tagged(custom, names);
  EXPECT_EQ(t.index, 2u);
  ASSERT_NE(t.content, nullptr);
  EXPECT_EQ(t.content->as_string(), "text");
  EXPECT_EQ(read_unit_variant(*parse(R"({"low":null})"), names), 0u);
  EXPECT_EQ(read_unit_variant(*parse(R"({"low":{}})"), names), 0u);
  EXPECT_EQ(read_error(R"("HIGH")", [&](const Value& v) { read_tagged(v, names); }),
            "unknown variant `HIGH`, expected one of `low`, `high`, `custom`");
  EXPECT_EQ(read_error("{}", [&](const Value& v) { read_tagged(v, names); }),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_error(R"({"low":null,"high":null})", [&](const Value& v) { read_tagged(v, names); }),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_error("5", [&](const Value& v) { read_tagged(v, names); }),
            "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(read_error("null", [&](const Value& v) { read_tagged(v, names, NullWord::null); }),
            "invalid type: null, expected string or map");
  EXPECT_EQ(read_error(R"({"low":1})", [&](const Value& v) { read_unit_variant(v, names); }),
            "invalid type: integer `1`, expected unit");

  auto lists = read_list(*parse(R"([[1,2],[],[3]])"), [](const Value& e) { return read_list(e, read_u8); });
  EXPECT_EQ(lists, (std::vector<std::vector<std::uint8_t>>{{1, 2}, {}, {3}}));
  auto opt = read_list(*parse("[1,null]"), [](const Value& e) { return read_optional(e, read_u32); });
  EXPECT_EQ(opt, (std::vector<std::optional<std::uint32_t>>{1u, std::nullopt}));
  auto m = read_map<std::map<std::string, std::string>>(*parse(R"({"b":"1","a":"2","b":"3"})"), read_string);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(read_error("[]", [](const Value& v) { read_map<std::map<std::string, bool>>(v, read_bool); }),
            "invalid type: sequence, expected a map");

  Value any = read_any(*parse(R"({"z":null,"a":[{"d":1,"c":2}]})"));
  EXPECT_EQ(to_string(any), R"({"a":[{"c":2,"d":1}],"z":null})");
  EXPECT_TRUE(read_any(*parse("null")).is_null());
}

TEST(JsonRecord, MatchVariantByExactBytes) {
  const std::string_view families[] = {"Request", "Response", "Event"};
  EXPECT_EQ(match_variant("Event", families), 2u);
  try {
    match_variant("Requestx", families, 12);
    FAIL();
  } catch (const ReadError& e) {
    EXPECT_EQ(e.error().message, "unknown variant `Requestx`, expected one of `Request`, `Response`, `Event`");
    EXPECT_EQ(e.error().offset, 12u);
  }
}

}  // namespace
}  // namespace corvanta::json
