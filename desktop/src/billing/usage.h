#pragma once
// An organisation's review usage for one calendar month, from
// reviewer_usage_events: the totals and the cost and reviews per day.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "billing/billing_db.h"

namespace corvanta::desktop::billing::usage {

// A month as "YYYY-MM-01", its last day and the next month's first day
// (the exclusive upper bound of the events' times).
struct Period {
  std::string start;
  std::string end;
  std::string next_start;
};

// The month "YYYY-MM" (a sign may take the year's first place, a "+" the
// month's); month 0 is the month before January. Anything else, or no text,
// gives the month of `today`.
Period resolve_period(const std::optional<std::string>& period, std::chrono::sys_days today);

struct DayUsage {
  std::string date;  // YYYY-MM-DD
  std::int64_t cost_usd_cents = 0;
  std::int64_t reviews = 0;  // distinct reviews that day
};

struct UsageReport {
  std::string org_id;
  Period period;
  std::int64_t total_reviews = 0;  // distinct reviews in the month
  std::int64_t total_tokens_in = 0;
  std::int64_t total_tokens_out = 0;
  std::int64_t total_cost_usd_cents = 0;
  std::vector<DayUsage> chart_series;  // days with events, oldest first
};

// The events with start <= ts < next_start (every time of the last day
// included). Throws BillingError "aggregate usage totals" when the totals
// cannot be read, "chart series query" when a day's row cannot, or the
// database's text when the day query cannot run.
UsageReport get_usage(const BillingDb& db, std::string_view org_id, const Period& period);

// The report as the front end reads it (camelCase members).
std::string report_json(const UsageReport& report);

}  // namespace corvanta::desktop::billing::usage
