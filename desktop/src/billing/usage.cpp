/*
 * Turns an optional month text into day bounds, sums an organisation's usage events between them
 * and writes the result as JSON. The bounds from resolve_period go unchanged into the report and
 * into both queries of get_usage, which select from the start up to but excluding the next month's
 * first day. Both queries run in one transaction, and a failure in either leaves as a
 * BillingError. report_json only formats what get_usage filled in.
 */
#include "billing/usage.h"

#include <fmt/format.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdlib>

#include "corvanta/database/state_database.h"
#include "corvanta/json/write.h"
#include "corvanta/sqlite/sqlite.h"

namespace corvanta::desktop::billing::usage {
namespace {

// The sign is written apart from the digits so that the year keeps four places: year -5 gives
// "-0005", where padding the signed number would count the sign as one of the four.
std::string day_text(std::chrono::year_month_day d) {
  const int y = static_cast<int>(d.year());
  return fmt::format("{}{:04}-{:02}-{:02}", y < 0 ? "-" : "", std::abs(y), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// Empty text is refused, so a lone sign does not pass as a number once its sign has been removed.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A signed year of the four characters given, sign included.
std::optional<int> read_year(std::string_view s) {
  // The text must not be empty, as front() is read at once; resolve_period passes exactly four
  // characters. That length also keeps atoi far from overflowing.
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  const int v = std::atoi(std::string(s).c_str());
  return negative ? -v : v;
}

// Needs at least one character, like read_year. Only a plus sign is taken off, so "-5" fails the
// digit test. The upper limit of 12 is left to the caller.
std::optional<unsigned> read_month(std::string_view s) {
  if (s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  return static_cast<unsigned>(std::atoi(std::string(s).c_str()));
}

}  // namespace

Period resolve_period(const std::optional<std::string>& period, std::chrono::sys_days today) {
  using namespace std::chrono;
  // The length and the dash are tested first, so the fixed substr positions below are within the
  // text.
  if (period && period->size() == 7 && (*period)[4] == '-') {
    const std::string_view p = *period;
    const auto y = read_year(p.substr(0, 4));
    const auto m = read_month(p.substr(5, 2));
    // The last day is found by stepping back one day from the next month's first, which settles
    // month lengths and leap years: "2024-02" gives next 2024-03-01 and last 2024-02-29. December
    // needs its own case because month 13 does not exist: "2024-12" gives next 2025-01-01. A month
    // such as 13 falls through to the current month.
    if (y && m && *m <= 12) {
      const year_month_day next =
          *m == 12 ? year_month_day{year{*y + 1}, January, day{1}} : year_month_day{year{*y}, month{*m + 1}, day{1}};
      if (next.ok()) {
        const year_month_day last{sys_days(next) - days{1}};
        return {std::string(p) + "-01", day_text(last), day_text(next)};
      }
    }
  }
  const year_month_day now{today};
  const year_month_day first{now.year(), now.month(), day{1}};
  // Adding months carries into the year, so December needs no special case here.
  const year_month_day next{sys_days(first + months{1})};
  return {day_text(first), day_text(year_month_day{sys_days(next) - days{1}}), day_text(next)};
}

UsageReport get_usage(const BillingDb& db, std::string_view org_id, const Period& period) {
  UsageReport report;
  report.org_id = std::string(org_id);
  report.period = period;
  try {
    db->transaction([&](SQLite::Database& conn) {
      try {
        // COALESCE is needed because SUM over no rows is NULL; a month without events therefore
        // reads as zeros. A review with events on two days counts once here but once on each day
        // in the series, so the daily counts can add up to more than total_reviews.
        SQLite::Statement totals(conn,
                                 "SELECT COUNT(DISTINCT review_id), COALESCE(SUM(tokens_in), 0), "
                                 "COALESCE(SUM(tokens_out), 0), COALESCE(SUM(cost_usd_cents), 0) "
                                 "FROM reviewer_usage_events WHERE org_id = ?1 AND ts >= ?2 AND ts < ?3");
        totals.bind(1, report.org_id);
        totals.bind(2, period.start);
        totals.bind(3, period.next_start);
        // Thrown inside the try, so it also reaches the caller as a BillingError naming the totals
        // step.
        if (!totals.executeStep()) throw std::runtime_error("no totals row");
        report.total_reviews = sqlite::int64(totals, 0);
        report.total_tokens_in = sqlite::int64(totals, 1);
        report.total_tokens_out = sqlite::int64(totals, 2);
        report.total_cost_usd_cents = sqlite::int64(totals, 3);
      } catch (const std::exception& e) {
        throw BillingError("aggregate usage totals", e.what());
      }
      // preparing the day query passes the database's text on; reading its
      // rows does not
      std::optional<SQLite::Statement> series;
      // The statement sits in an optional outside this block because preparing and stepping report
      // errors differently, and it has to outlive the first try.
      try {
        series.emplace(conn,
                       "SELECT date(ts) AS day, COALESCE(SUM(cost_usd_cents), 0), COUNT(DISTINCT review_id) "
                       "FROM reviewer_usage_events WHERE org_id = ?1 AND ts >= ?2 AND ts < ?3 "
                       "GROUP BY day ORDER BY day ASC");
        series->bind(1, report.org_id);
        series->bind(2, period.start);
        series->bind(3, period.next_start);
      } catch (const std::exception& e) {
        throw BillingError(e.what());
      }
      try {
        while (series->executeStep())
          report.chart_series.push_back({sqlite::text(*series, 0), sqlite::int64(*series, 1), sqlite::int64(*series, 2)});
      } catch (const std::exception& e) {
        throw BillingError("chart series query", e.what());
      }
    });
  } catch (const BillingError&) {
    // Stands ahead of the general handler so that the errors raised inside keep their own texts.
    throw;
  } catch (const std::exception& e) {
    // the transaction itself could not begin or end
    throw BillingError("aggregate usage totals", e.what());
  }
  return report;
}

std::string report_json(const UsageReport& r) {
  std::string out;
  json::Writer w(out);
  // next_start is left out, so the reader gets the inclusive last day as periodEnd. Without events
  // chartSeries is an empty array, not a missing member.
  w.begin_object();
  w.key("orgId").value(r.org_id);
  w.key("periodStart").value(r.period.start);
  w.key("periodEnd").value(r.period.end);
  w.key("totalReviews").value(r.total_reviews);
  w.key("totalTokensIn").value(r.total_tokens_in);
  w.key("totalTokensOut").value(r.total_tokens_out);
  w.key("totalCostUsdCents").value(r.total_cost_usd_cents);
  w.key("chartSeries").begin_array();
  for (const DayUsage& d : r.chart_series) {
    w.begin_object();
    w.key("date").value(d.date).key("costUsdCents").value(d.cost_usd_cents).key("reviews").value(d.reviews);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace corvanta::desktop::billing::usage
