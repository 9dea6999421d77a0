// The records mode of the generator: a module's own records read and written
// by the same rules and error texts as the message records.

#include <gtest/gtest.h>

#include "corvanta/json/file.h"
#include "corvanta/json/parse.h"
#include "protocol_test/document_records.h"

namespace corvanta::protocol::test {
namespace {

std::string read_error(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  Document d;
  json::fields::Failure err;
  if (read_document(v.value(), d, err, "struct Document")) return "read";
  return err.text;
}

TEST(DocumentRecords, ReadAndWrittenBackInDeclaredOrder) {
  auto v = json::parse(R"({"labels":{"b":"2","a":"1"},"name":"n","colour":"blue","unknown":[1],)"
                       R"("endpoints":[{"url":"http://x","timeout_ms":5},["http://y",null]]})");
  ASSERT_TRUE(v.ok());
  Document d;
  json::fields::Failure err;
  ASSERT_TRUE(read_document(v.value(), d, err, "struct Document")) << err.text;
  EXPECT_EQ(d.colour, Colour::Blue);
  ASSERT_EQ(d.endpoints.size(), 2u);
  EXPECT_EQ(d.endpoints[1], (Endpoint{"http://y", std::nullopt}));
  std::string out;
  write_document_object(out, d);
  EXPECT_EQ(out, R"({"name":"n","colour":"blue","endpoints":[{"url":"http://x","timeout_ms":5},)"
                 R"({"url":"http://y","timeout_ms":null}],"labels":{"a":"1","b":"2"},"extra":null})");
}

TEST(DocumentRecords, RefusalsNameTheFieldOrTheExpectation) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"colour":"red","endpoints":[],"labels":{}})", "missing field `name`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":"n","colour":"pink","endpoints":[],"labels":{}})",
       "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
      {R"({"name":"n","colour":"red","endpoints":[{"url":7}],"labels":{}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"name":"n","colour":"red","endpoints":[["u",1,2]],"labels":{}})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"([])", "invalid type: sequence, expected struct Document"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(read_error(text), error) << text;
}

// The text a reader gives back through its writer, or its error with the
// place it was found.
template <class T>
std::string round_trip(std::string_view text, bool (*read)(const json::Value&, T&, json::fields::Failure&),
                       void (*write)(std::string&, const T&)) {
  auto r = json::read_document(text, [&](const json::Value& v) { return json::fields::read_or_throw(v, read); });
  if (!r) return r.error().to_string();
  std::string out;
  write(out, r.value());
  return out;
}

struct Case {
  const char* in;
  const char* out;  // what is written back, or the error
};

TEST(DocumentRecords, InternallyTaggedEnum) {
  const Case cases[] = {
      {R"({"message":"m","type":"task_progress","x":[1],"progress_pct":5})",
       R"({"type":"task_progress","progress_pct":5,"message":"m"})"},
      {R"({"type":"file_modified","path":"p","change":"renamed"})",
       R"({"type":"file_modified","path":"p","change":"renamed","preview":null})"},
      {R"({"type":"renamed","from":"a","to":"b"})", R"({"type":"renamed","from":"a","to":"b"})"},
      {R"({"type":"stopped","name":7})", R"({"type":"stopped"})"},
      {R"({"type":"claude-max","enabled":true,"path":"q"})", R"({"type":"claude-max","path":"q","enabled":true})"},
      {R"(["task_progress",1,"m"])", R"({"type":"task_progress","progress_pct":1,"message":"m"})"},
      {R"(["file_modified","p","deleted",null])",
       R"({"type":"file_modified","path":"p","change":"deleted","preview":null})"},
      {R"(["stopped"])", R"({"type":"stopped"})"},
      {R"({"progress_pct":1})", "missing field `type` at line 1 column 18"},
      {R"({"type":"custom","type":"custom","name":"n"})", "duplicate field `type` at line 1 column 23"},
      {R"({"type":"nope"})",
       "unknown variant `nope`, expected one of `task_progress`, `file_modified`, `renamed`, `stopped`, "
       "`claude-max`, `custom` at line 1 column 14"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"task_progress","progress_pct":1})", "missing field `message` at line 1 column 41"},
      {R"({"type":"task_progress","progress_pct":300,"message":"m"})",
       "invalid value: integer `300`, expected u8 at line 1 column 42"},
      {R"({"type":"custom","name":"a","name":"b"})", "duplicate field `name` at line 1 column 34"},
      {R"({"type":"file_modified","path":"p","change":"Created"})",
       "unknown variant `Created`, expected one of `created`, `modified`, `deleted`, `renamed` at line 1 column 53"},
      {R"("custom")", "invalid type: string \"custom\", expected internally tagged enum Event at line 1 column 8"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"(["task_progress",1])",
       "invalid length 1, expected struct variant Event::TaskProgress with 2 elements at line 1 column 19"},
      {R"(["custom"])", "invalid length 0, expected struct variant Event::Custom with 1 element at line 1 column 10"},
      {R"([7])", "invalid type: integer `7`, expected variant identifier at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(round_trip<Event>(c.in, read_event, write_event), c.out) << c.in;
  Event fresh;
  EXPECT_EQ(fresh.kind, Event::Kind::Custom);
  EXPECT_EQ(fresh.change, FileChange::Modified);
  EXPECT_EQ(to_string(Event::Kind::claude_max), "claude-max");
}

TEST(DocumentRecords, ExternallyTaggedEnum) {
  const Case cases[] = {
      {R"("Compilation")", R"("Compilation")"},
      {R"({"Compilation":null})", R"("Compilation")"},
      {R"({"Score":{"at":"2024-05-06T07:08:09.5+02:00","level":0.1}})",
       R"({"Score":{"level":0.1,"at":"2024-05-06T05:08:09.500Z"}})"},
      {R"({"Score":{"level":16777217,"at":"2024-01-01T00:00:00.000000001Z"}})",
       R"({"Score":{"level":16777216.0,"at":"2024-01-01T00:00:00.000000001Z"}})"},
      {R"({"Named":{"text":"t"}})", R"({"Named":{"text":"t"}})"},
      {R"({"Maybe":{}})", R"({"Maybe":{"text":null}})"},
      {R"({"Custom":"fuzz"})", R"({"Custom":"fuzz"})"},
      {R"({"Window":{"from":null,"to":"2024-01-01T00:00:00.123456Z"}})",
       R"({"Window":{"from":null,"to":"2024-01-01T00:00:00.123456Z"}})"},
      {R"("Nope")",
       "unknown variant `Nope`, expected one of `Compilation`, `Score`, `Named`, `Maybe`, `Custom`, `Window` at line "
       "1 column 6"},
      {R"({"Compilation":1})", "invalid type: integer `1`, expected unit variant at line 1 column 16"},
      {R"({"Named":{"text":null}})", "invalid type: unit value, expected a string at line 1 column 21"},
      {R"({"Named":{}})", "missing field `text` at line 1 column 11"},
      {R"({"Named":["t"]})", "invalid type: sequence, expected struct variant Gate::Named at line 1 column 9"},
      {R"("Named")", "invalid type: null, expected struct variant Gate::Named at line 1 column 7"},
      {R"("Custom")", "invalid type: unit value, expected a string at line 1 column 8"},
      {R"({"Custom":"a","Named":{}})", "invalid type: map, expected enum Gate at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected enum Gate at line 1 column 1"},
      {"null", "invalid type: null, expected enum Gate at line 1 column 4"},
      {R"({"Score":{"level":"1","at":"2024-01-01T00:00:00Z"}})",
       "invalid type: string \"1\", expected f32 at line 1 column 21"},
      {R"({"Score":{"level":1,"at":5}})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 26"},
      {R"({"Score":{"level":1,"at":"2024-01-01"}})", "premature end of input at line 1 column 37"},
      {R"({"Score":{"level":1,"at":"2024-01-01T00:00:00Q"}})", "input contains invalid characters at line 1 column 47"},
      {R"({"Score":{"level":1,"at":"2024-02-30T00:00:00Z"}})", "input is out of range at line 1 column 47"},
      {R"({"Score":{"level":1,"at":"2024-01-01T00:00:00Zz"}})", "trailing input at line 1 column 48"},
  };
  for (const Case& c : cases) EXPECT_EQ(round_trip<Gate>(c.in, read_gate, write_gate), c.out) << c.in;
}

TEST(DocumentRecords, EnumsWithDataInsideRecords) {
  const char* text =
      R"({"at":"1969-12-31T23:59:59Z","ratio":3.4028235e38,"events":[["stopped"],{"type":"custom","name":"n"}],)"
      R"("gates":{"b":"Compilation","a":{"Custom":""}},"last":null})";
  auto v = json::parse(text);
  ASSERT_TRUE(v.ok());
  Timeline t;
  json::fields::Failure err;
  ASSERT_TRUE(read_timeline(v.value(), t, err)) << err.text;
  EXPECT_EQ(t.at, std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(-1)));
  EXPECT_EQ(t.ratio, 3.4028235e38f);
  ASSERT_EQ(t.events.size(), 2u);
  EXPECT_EQ(t.events[1].name, "n");
  std::string out;
  write_timeline_object(out, t);
  EXPECT_EQ(out, R"({"at":"1969-12-31T23:59:59Z","ratio":3.4028235e38,"events":[{"type":"stopped"},)"
                 R"({"type":"custom","name":"n"}],"gates":{"a":{"Custom":""},"b":"Compilation"},"last":null})");
  EXPECT_EQ(round_trip<Timeline>(R"(["x",1,[],{},null])", read_timeline, write_timeline_object),
            "premature end of input at line 1 column 4");
  EXPECT_EQ(round_trip<Timeline>(R"({"at":"2024-01-01T00:00:00Z","ratio":1,"events":[{"type":"custom"}],"gates":{}})",
                                 read_timeline, write_timeline_object),
            "missing field `name` at line 1 column 66");
}

}  // namespace
}  // namespace corvanta::protocol::test
