#pragma once
// Cron expressions of the bots' schedules, evaluated in UTC at whole seconds.
//
//   auto e = CronExpression::parse("0 30 9 * * MON-FRI");
//   auto next = e->next_after(now);   // the first matching second after now
//
// An expression is one of the presets "@yearly", "@monthly", "@weekly",
// "@daily" and "@hourly" (white space around it allowed), or six or seven
// fields separated by white space: seconds, minutes, hours, day of month,
// month, day of week and, optionally, year. A field is "*" (or "?" for the
// two day fields), a value, a range "a-b", a step "*/n", "a/n" or "a-b/n",
// or a list of these joined by ",". Months are 1-12 or JAN-DEC, days of the
// week 1-7 from Sunday or SUN-SAT (names in any case), years 1970-2099. A
// day matches when both day fields match it; "@weekly" is Sunday 00:00:00.

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvanta::daemon::cron_scheduler {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

class CronExpression {
 public:
  static constexpr int kFirstYear = 1970;
  static constexpr int kLastYear = 2099;

  // The expression, or the reason it does not read ("expected 6 or 7
  // fields, found 5", "value 61 out of range 0-59 in field `seconds`").
  static std::variant<CronExpression, std::string> parse(std::string_view text);
  // How many times parse() ran in this process, for the tests that show a
  // scheduler's tick reads no expression again.
  static std::uint64_t parse_count();

  // The first matching whole second strictly after `after`; none when no
  // later second matches (a year field wholly in the past, 30 February).
  std::optional<std::chrono::sys_seconds> next_after(Timestamp after) const;

 private:
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1-31
  std::bitset<13> months_;   // 1-12
  std::bitset<8> weekdays_;  // 1-7, Sunday first
  std::bitset<kLastYear - kFirstYear + 1> years_;
};

// The expression's first occurrence strictly after `after`, in whole
// seconds; none when it does not parse or has no later occurrence.
std::optional<std::chrono::sys_seconds> next_run_time(std::string_view expression, Timestamp after);

}  // namespace corvanta::daemon::cron_scheduler
