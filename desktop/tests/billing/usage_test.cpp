/*
 * Checks how the text of a month becomes a Period and how get_usage turns the events of that
 * period into totals and a series by day. The current day is passed in, so the results do not
 * depend on the clock. The fixture inserts events directly into reviewer_usage_events, and the
 * report is compared both field by field and as exact JSON.
 */
#include "billing/usage.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "corvanta/database/state_database.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::billing::usage {
namespace {

using namespace std::chrono;

TEST(UsagePeriod, MonthsByTheirText) {
  // Text that does not read as a month falls back to the month of this day, March 2026, instead of
  // raising an error.
  const sys_days today = sys_days{year{2026} / March / 10};
  struct Case {
    std::optional<std::string> period;
    const char* start;
    const char* end;
    const char* next;
  };
  // start is the given text with "-01" added, while end and next_start are calculated. So
  // "2025-00" keeps the start "2025-00-01" but ends on 2024-12-31, and "+025-+3" is read as month
  // 3 of year 25. "2025-é" has as many UTF-8 bytes as a good month and is still refused.
  const Case cases[] = {
      {"2024-02", "2024-02-01", "2024-02-29", "2024-03-01"}, {"2025-02", "2025-02-01", "2025-02-28", "2025-03-01"},
      {"2025-12", "2025-12-01", "2025-12-31", "2026-01-01"}, {"2025-00", "2025-00-01", "2024-12-31", "2025-01-01"},
      {"+025-+3", "+025-+3-01", "0025-03-31", "0025-04-01"}, {"2025-13", "2026-03-01", "2026-03-31", "2026-04-01"},
      {"2025/05", "2026-03-01", "2026-03-31", "2026-04-01"}, {"25-05", "2026-03-01", "2026-03-31", "2026-04-01"},
      {"2025-5", "2026-03-01", "2026-03-31", "2026-04-01"},  {"abcd-ef", "2026-03-01", "2026-03-31", "2026-04-01"},
      {"2025-é", "2026-03-01", "2026-03-31", "2026-04-01"},  {std::nullopt, "2026-03-01", "2026-03-31", "2026-04-01"},
  };
  for (const Case& c : cases) {
    const Period p = resolve_period(c.period, today);
    EXPECT_EQ(p.start, c.start) << c.period.value_or("(none)");
    EXPECT_EQ(p.end, c.end) << c.period.value_or("(none)");
    EXPECT_EQ(p.next_start, c.next) << c.period.value_or("(none)");
  }
}

struct UsageEvents : ::testing::Test {
  testkit::TempDir dir;
  BillingDb db = database::StateDatabase::open(dir / "state.db");

  void event(const char* org, const char* review, const char* ts, int in, int out, int cents) {
    db->transaction([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO reviewer_usage_events (org_id, review_id, ts, tokens_in, tokens_out, "
                          "cost_usd_cents) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      q.bind(1, org);
      // A null pointer is stored as NULL, an event that belongs to no review.
      review ? q.bind(2, review) : q.bind(2);
      q.bind(3, ts);
      q.bind(4, in);
      q.bind(5, out);
      q.bind(6, cents);
      q.exec();
    });
  }
};

TEST_F(UsageEvents, TheWholeMonthCountsItsLastDaysTimesToo) {
  // Events that must stay out carry 1000 in each number, so one that slipped in would stand out in
  // the totals.
  event("o", "r1", "2024-01-31T23:59:59+00:00", 1000, 1000, 1000);  // the month before
  event("o", "r1", "2024-02-01T00:00:00+00:00", 10, 1, 5);          // the first day's start
  event("o", "r1", "2024-02-01T08:30:00+00:00", 20, 2, 7);          // same review, same day
  event("o", "r2", "2024-02-01T09:00:00+00:00", 30, 3, 11);
  event("o", nullptr, "2024-02-10T12:00:00+00:00", 5, 5, 1);        // no review: tokens count, reviews do not
  // As text this time sorts after the end "2024-02-29", so comparing with end would lose it; it
  // does sort before next_start, "2024-03-01".
  event("o", "r2", "2024-02-29T23:59:59+00:00", 40, 4, 13);         // the last day's end
  event("o", "r3", "2024-03-01T00:00:00+00:00", 1000, 1000, 1000);  // the month after
  event("other", "r9", "2024-02-15T10:00:00+00:00", 1000, 1000, 1000);

  const UsageReport r = get_usage(db, "o", resolve_period("2024-02", sys_days{}));
  EXPECT_EQ(r.period.end, "2024-02-29");
  // r1 and r2 count once each for the month. The series counts by day, so r2 appears on two days
  // and the daily counts add up to 3. Tokens in are 10 + 20 + 30 + 5 + 40 = 105.
  EXPECT_EQ(r.total_reviews, 2);
  EXPECT_EQ(r.total_tokens_in, 105);
  EXPECT_EQ(r.total_tokens_out, 15);
  EXPECT_EQ(r.total_cost_usd_cents, 37);
  EXPECT_EQ(
      report_json(r),
      R"({"orgId":"o","periodStart":"2024-02-01","periodEnd":"2024-02-29","totalReviews":2,"totalTokensIn":105,)"
      R"("totalTokensOut":15,"totalCostUsdCents":37,"chartSeries":[{"date":"2024-02-01","costUsdCents":23,"reviews":2},)"
      R"({"date":"2024-02-10","costUsdCents":1,"reviews":0},{"date":"2024-02-29","costUsdCents":13,"reviews":1}]})");

  // month 0 lies before January: nothing falls inside it
  const UsageReport none = get_usage(db, "o", resolve_period("2024-00", sys_days{}));
  EXPECT_EQ(report_json(none),
            R"({"orgId":"o","periodStart":"2024-00-01","periodEnd":"2023-12-31","totalReviews":0,"totalTokensIn":0,)"
            R"("totalTokensOut":0,"totalCostUsdCents":0,"chartSeries":[]})");
}

TEST_F(UsageEvents, FailuresNameTheQuery) {
  event("o", "r1", "not a time", 1, 1, 1);
  try {
    // "not a time" sorts between "a" and "z", so the event falls inside the period and the totals
    // succeed. The failure comes when its day is read for the series.
    get_usage(db, "o", {"a", "z", "z"});
    ADD_FAILURE() << "a day that does not read was accepted";
  } catch (const BillingError& e) {
    EXPECT_STREQ(e.what(), "chart series query");
  }
  db->transaction([](SQLite::Database& c) { c.exec("DROP TABLE reviewer_usage_events"); });
  try {
    get_usage(db, "o", resolve_period("2024-02", sys_days{}));
    ADD_FAILURE() << "no table was accepted";
  } catch (const BillingError& e) {
    // With the table gone the totals are the first query to fail, so the error names them and not
    // the series.
    EXPECT_STREQ(e.what(), "aggregate usage totals");
  }
}

}  // namespace
}  // namespace corvanta::desktop::billing::usage
