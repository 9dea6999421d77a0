/*
 * Feeds single log lines to read_log_entry and checks both sides of its strictness: which lines
 * become an entry, and what text and position the error carries for the others.
 */
#include "corvanta/persistence/log_entry.h"

#include <gtest/gtest.h>

#include "corvanta/persistence/json_values.h"

namespace corvanta::persistence {
namespace {

TEST(LogEntry, ReadsStrictLines) {
  // The shared members without braces or level, so that each case can add, repeat or spoil a
  // member and close the object itself.
  const std::string base =
      R"("timestamp":"2026-03-01T10:00:00+02:00","agent_id":"a1","agent_type":"bot","message":"hi")";
  auto full = read_log_entry("{" + base + R"(,"level":"warn","data":{"n":1}})");
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_EQ(full->level, LogLevel::Warn);
  // The +02:00 offset is taken off on reading: 10:00 there is 08:00 in UTC.
  EXPECT_EQ(format_utc_time(full->timestamp), "2026-03-01T08:00:00+00:00");
  ASSERT_TRUE(full->data.has_value());
  EXPECT_TRUE(full->data->is_object());

  struct Case {
    std::string line;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"{" + base + R"(,"level":"info"})", nullptr},
      {"{" + base + R"(,"level":"info","data":null})", nullptr},
      {"{" + base + R"(,"level":{"error":null},"bot_id":"b"})", nullptr},
      {"{" + base + R"(,"level":"INFO"})", "unknown variant `INFO`, expected one of `debug`, `info`, `warn`, `error`"},
      {"{" + base + R"(,"level":"trace"})", "unknown variant `trace`"},
      {R"({"timestamp":"2026-03-01T10:00:00Z","level":"info","agent_type":"bot","message":"m"})",
       "missing field `agent_id`"},
      {"{" + base + R"(,"level":"info","message":"again"})", "duplicate field `message`"},
      {R"({"timestamp":"yesterday","level":"info","agent_id":"a","agent_type":"b","message":"m"})", "RFC 3339"},
      {"{" + base + R"(,"level":"info"} trailing)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_log_entry(c.line);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.line << ": " << r.error().to_string();
      if (r.ok()) {
        // Holds for a missing data member and for an explicit null alike.
        EXPECT_FALSE(r->data.has_value());
      }
    } else {
      ASSERT_FALSE(r.ok()) << c.line;
      // Just a part of the text is searched for, so a case may leave out the list of expected
      // variants or the position.
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
      EXPECT_NE(r.error().to_string().find(" at line 1 column "), std::string::npos) << r.error().to_string();
    }
  }
}

}  // namespace
}  // namespace corvanta::persistence
