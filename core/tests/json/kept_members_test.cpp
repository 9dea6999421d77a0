/*
 * Checks that members a reader did not understand survive a rewrite of the file. What is in the
 * original but not in its round trip counts as unknown and is merged into the new text.
 */
#include "corvanta/json/kept_members.h"

#include <gtest/gtest.h>

#include <string>

namespace corvanta::json {
namespace {

TEST(KeptMembers, WhatTheReaderPassedOverIsPutBackWhereItWas) {
  // A member present in both original and round_trip was understood, so its absence from written
  // is a deletion and stays one. Array elements are matched by id: "a" moves from first to second
  // place and its note follows. An original that does not parse contributes nothing.
  struct Case {
    const char* name;
    const char* original;
    const char* round_trip;
    const char* written;
    const char* out;
  };
  const Case cases[] = {
      {"top level", R"({"a":1,"note":"x"})", R"({"a":1})", R"({"a":2})", R"({"a":2,"note":"x"})"},
      {"in a map entry", R"({"m":{"k":{"v":1,"note":"x"}}})", R"({"m":{"k":{"v":1}}})",
       R"({"m":{"k":{"v":2},"l":{"v":3}}})", R"({"m":{"k":{"v":2,"note":"x"},"l":{"v":3}}})"},
      {"in an array element, by id", R"([{"id":"a","note":"x"},{"id":"b"}])", R"([{"id":"a"},{"id":"b"}])",
       R"([{"id":"b"},{"id":"a","n":1}])", R"([{"id":"b"},{"id":"a","n":1,"note":"x"}])"},
      {"an entry removed by the change takes its members along", R"({"m":{"k":{"note":"x"}}})", R"({"m":{"k":{}}})",
       R"({"m":{}})", R"({"m":{}})"},
      {"a known member the change dropped stays dropped", R"({"a":1,"b":2})", R"({"a":1,"b":2})", R"({"a":1})",
       R"({"a":1})"},
      {"the new text's value wins", R"({"a":1,"note":"x"})", R"({"a":1})", R"({"a":1,"note":"y"})",
       R"({"a":1,"note":"y"})"},
      {"an original that does not parse", R"({"a":)", R"({"a":1})", R"({"a":2})", R"({"a":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keep_unknown_members(c.original, c.round_trip, c.written, false), c.out);
  }
}

}  // namespace
}  // namespace corvanta::json
