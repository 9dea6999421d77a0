// The cron expression reader and next_run_time, as a table of expressions.

#include <gtest/gtest.h>

#include "corvanta/text/rfc3339.h"
#include "cron_scheduler/cron_expression.h"

namespace corvanta::daemon::cron_scheduler {
namespace {

Timestamp at(const char* text) { return *text::parse_rfc3339(text); }

std::string next_text(const char* expression, const char* after) {
  const auto next = next_run_time(expression, at(after));
  return next ? text::format_rfc3339(*next) : "none";
}

TEST(NextRunTime, FindsTheFirstWholeSecondStrictlyAfter) {
  struct Case {
    const char* expression;
    const char* after;  // 2025-03-01 is a Saturday
    const char* next;
  };
  const Case cases[] = {
      {"@hourly", "2025-03-01T12:00:00Z", "2025-03-01T13:00:00Z"},
      {" \t@daily\r\n", "2025-03-01T12:00:00Z", "2025-03-02T00:00:00Z"},
      {"@weekly", "2025-03-01T12:00:00Z", "2025-03-02T00:00:00Z"},  // Sunday is day 1
      {"@monthly", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z"},
      {"@yearly", "2025-03-01T12:00:00Z", "2026-01-01T00:00:00Z"},
      {"0 0 12 * * *", "2025-03-01T12:00:00Z", "2025-03-02T12:00:00Z"},    // strictly after
      {"0 0 12 * * *", "2025-03-01T11:59:59.5Z", "2025-03-01T12:00:00Z"},  // a fraction before
      {"*/15 * * * * *", "2025-03-01T12:00:07Z", "2025-03-01T12:00:15Z"},
      {"0 10-20/5 * * * *", "2025-03-01T12:00:00Z", "2025-03-01T12:10:00Z"},
      {"0 59/2147483647 * * * *", "2025-03-01T12:00:00Z", "2025-03-01T12:59:00Z"},  // a step past the field
      {"30 0 9 * * MON-FRI", "2025-03-01T12:00:00Z", "2025-03-03T09:00:30Z"},
      {"0 0 0 * * 7", "2025-03-02T12:00:00Z", "2025-03-08T00:00:00Z"},  // 7 is Saturday
      {"0 0 12 1 jan,JUL *", "2025-03-01T00:00:00Z", "2025-07-01T12:00:00Z"},
      {"0 0 0 1 1 ? 2030", "2025-03-01T00:00:00Z", "2030-01-01T00:00:00Z"},
      {"0 0 0 1 1 * 2020-2024", "2025-03-01T00:00:00Z", "none"},  // the years are past
      {"0 0 0 29 2 *", "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 0 30 2 *", "2025-03-01T00:00:00Z", "none"},
      {"0 12 * * *", "2025-03-01T00:00:00Z", "none"},  // five fields
      {"61 * * * * *", "2025-03-01T00:00:00Z", "none"},
      {"0 0 0 * * 1-9", "2025-03-01T00:00:00Z", "none"},
      {"0 0 20-10 * * *", "2025-03-01T00:00:00Z", "none"},
      {"*/0 * * * * *", "2025-03-01T00:00:00Z", "none"},
      {"@every", "2025-03-01T00:00:00Z", "none"},
      {"", "2025-03-01T00:00:00Z", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(next_text(c.expression, c.after), c.next);
  }
}

TEST(CronExpression, SaysWhyAnExpressionDoesNotRead) {
  struct Case {
    const char* expression;
    const char* why;
  };
  const Case cases[] = {
      {"0 12 * * *", "expected 6 or 7 fields, found 5"},
      {"61 * * * * *", "value 61 out of range 0-59 in field `seconds`"},
      {"0 0 0 * FOO *", "invalid value `FOO` in field `month`"},
      {"@every", "unknown preset `@every`"},
  };
  for (const Case& c : cases) {
    auto parsed = CronExpression::parse(c.expression);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.expression;
    EXPECT_EQ(std::get<std::string>(parsed), c.why);
  }
}

}  // namespace
}  // namespace corvanta::daemon::cron_scheduler
