// The records mode of the generator: a module's own records read and written
// by the same rules and error texts as the message records.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvanta::protocol::test
