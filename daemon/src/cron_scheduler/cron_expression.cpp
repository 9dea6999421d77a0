// The cron expression reader and the search for the next matching second.

#include "cron_scheduler/cron_expression.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <charconv>
#include <vector>

namespace corvanta::daemon::cron_scheduler {
namespace {

using namespace std::chrono;

constexpr std::string_view kBlanks = " \t\r\n";

// Relaxed order is enough, as the count guards no other data.
std::atomic<std::uint64_t> parses{0};

// What one field accepts. The reader is shared by all fields, and the differences between them sit
// in this table.
struct FieldRule {
  const char* name;
  int min;
  int max;
  // names of the values from `min` on, upper case; empty when none
  std::vector<std::string_view> names;
  bool question_mark = false;  // "?" stands for "*"
};

// The index is the field's position in the expression, 0 for seconds to 6 for year. The table is
// built once, on the first call.
const FieldRule& rule_of(std::size_t field) {
  static const std::array<FieldRule, 7> rules = {{
      {"seconds", 0, 59, {}},
      {"minutes", 0, 59, {}},
      {"hours", 0, 23, {}},
      {"day of month", 1, 31, {}, true},
      {"month", 1, 12, {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"}},
      {"day of week", 1, 7, {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"}, true},
      {"year", CronExpression::kFirstYear, CronExpression::kLastYear, {}},
  }};
  return rules[field];
}

// Reads one number or name. On failure it returns none and leaves the reason in `error`; on
// success `error` is untouched.
std::optional<int> read_value(std::string_view text, const FieldRule& rule, std::string& error) {
  if (text.empty()) {
    error = fmt::format("missing value in field `{}`", rule.name);
    return std::nullopt;
  }
  int value = 0;
  // Only text that starts with a digit is read as a number, so "+5" goes to the name search and is
  // refused there.
  if (text.front() >= '0' && text.front() <= '9') {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing `end` refuses trailing characters such as "5x", and `ec` catches numbers too large
    // for an int.
    if (ec != std::errc() || end != text.data() + text.size()) {
      error = fmt::format("invalid value `{}` in field `{}`", text, rule.name);
      return std::nullopt;
    }
  } else {
    std::string upper(text);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    bool found = false;
    for (std::size_t i = 0; i < rule.names.size(); ++i) {
      if (rule.names[i] == upper) {
        // The names stand in value order from `min` on: "MAR" has index 2, which gives 1 + 2 = 3.
        value = rule.min + static_cast<int>(i);
        found = true;
        break;
      }
    }
    if (!found) {
      error = fmt::format("invalid value `{}` in field `{}`", text, rule.name);
      return std::nullopt;
    }
  }
  // This check also keeps the bit positions in read_field inside the bitset.
  if (value < rule.min || value > rule.max) {
    error = fmt::format("value {} out of range {}-{} in field `{}`", value, rule.min, rule.max, rule.name);
    return std::nullopt;
  }
  return value;
}

// Sets bit (value - base) for every value the field names.
template <std::size_t N>
bool read_field(std::string_view text, const FieldRule& rule, int base, std::bitset<N>& out, std::string& error) {
  // Each item of the comma list adds its bits to `out`, so repeats and overlaps do no harm:
  // "1,1-3" sets 1, 2 and 3.
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // A trailing comma, as in "5,", leaves an empty last item, which read_value reports as a
    // missing value.
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    std::string_view range = item;
    int step = 1;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      const std::string_view step_text = item.substr(slash + 1);
      const auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
      // A step of 0 would keep the loop below from ever advancing, so anything under 1 is refused
      // here.
      if (step_text.empty() || ec != std::errc() || end != step_text.data() + step_text.size() || step < 1) {
        error = fmt::format("invalid step `{}` in field `{}`", step_text, rule.name);
        return false;
      }
    }
    int low = rule.min;
    int high = rule.max;
    if (range == "*" || (rule.question_mark && range == "?")) {
      // the whole range
    } else if (const std::size_t dash = range.find('-'); dash != std::string_view::npos) {
      const auto a = read_value(range.substr(0, dash), rule, error);
      if (!a) return false;
      const auto b = read_value(range.substr(dash + 1), rule, error);
      if (!b) return false;
      // Ranges do not wrap round: "FRI-SUN" reads as 6-1 and is refused, while "FRI-SAT,SUN"
      // works.
      if (*a > *b) {
        error = fmt::format("range {}-{} runs backwards in field `{}`", *a, *b, rule.name);
        return false;
      }
      low = *a;
      high = *b;
    } else {
      const auto a = read_value(range, rule, error);
      if (!a) return false;
      low = *a;
      // "a/n" runs from a to the end of the range; "a" is a alone
      high = item.find('/') == std::string_view::npos ? *a : rule.max;
    }
    // counted in a wider integer: a step as large as an int would overflow
    // the sum and set a bit past the field
    for (long long v = low; v <= high; v += step) out.set(static_cast<std::size_t>(v - base));
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// Gives the six-field form of a preset, or an empty view for an unknown one. The match is exact,
// so "@Daily" is unknown.
std::string_view preset(std::string_view text) {
  if (text == "@yearly") return "0 0 0 1 1 *";
  if (text == "@monthly") return "0 0 0 1 * *";
  if (text == "@weekly") return "0 0 0 * * 1";
  if (text == "@daily") return "0 0 0 * * *";
  if (text == "@hourly") return "0 0 * * * *";
  return {};
}

}  // namespace

std::uint64_t CronExpression::parse_count() { return parses.load(std::memory_order_relaxed); }

std::variant<CronExpression, std::string> CronExpression::parse(std::string_view text) {
  // Counted before any check, so expressions that fail to read count too.
  parses.fetch_add(1, std::memory_order_relaxed);
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::string("empty expression");
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  if (text.front() == '@') {
    const std::string_view fields = preset(text);
    if (fields.empty()) return fmt::format("unknown preset `{}`", text);
    text = fields;
  }
  std::vector<std::string_view> fields;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = std::min(text.find_first_of(kBlanks, i), text.size());
    fields.push_back(text.substr(i, end - i));
    // A run of blanks separates fields just as a single blank does. After the last field nothing
    // is left, `i` becomes npos and the loop ends.
    i = text.find_first_not_of(kBlanks, end);
    if (i == std::string_view::npos) break;
  }
  if (fields.size() != 6 && fields.size() != 7) {
    return fmt::format("expected 6 or 7 fields, found {}", fields.size());
  }
  CronExpression e;
  std::string error;
  // The chain stops at the first field that fails, so `error` describes the leftmost bad one. Year
  // bits are counted from kFirstYear, which puts 2024 at bit 54; without a year field every year
  // bit is set.
  const bool ok =
      read_field(fields[0], rule_of(0), 0, e.seconds_, error) &&
      read_field(fields[1], rule_of(1), 0, e.minutes_, error) && read_field(fields[2], rule_of(2), 0, e.hours_, error) &&
      read_field(fields[3], rule_of(3), 0, e.days_, error) && read_field(fields[4], rule_of(4), 0, e.months_, error) &&
      read_field(fields[5], rule_of(5), 0, e.weekdays_, error) &&
      (fields.size() == 6 ? (e.years_.set(), true) : read_field(fields[6], rule_of(6), kFirstYear, e.years_, error));
  if (!ok) return error;
  return e;
}

// The search starts at the next whole second: both 09:30:00 and 09:30:00.5 start it at 09:30:01.
// Fields are checked from the largest unit to the smallest, and each jump lands on the start of a
// unit, so no earlier match is skipped. Every jump goes back to the top because it may have
// crossed into a new day, month or year.
std::optional<sys_seconds> CronExpression::next_after(Timestamp after) const {
  // Each failed check jumps to the start of the next unit of that field, so
  // the search takes at most a few steps per month up to the last year.
  sys_seconds t = floor<seconds>(after) + seconds{1};
  while (true) {
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const int y = static_cast<int>(ymd.year());
    // Instants before 1970 move up to its first second, or the year index below would be negative.
    if (y < kFirstYear) {
      t = sys_days{year{kFirstYear} / January / 1};
      continue;
    }
    // This ends the search for expressions that never match, and keeps the year index within the
    // bitset.
    if (y > kLastYear) return std::nullopt;
    if (!years_[static_cast<std::size_t>(y - kFirstYear)]) {
      t = sys_days{year{y + 1} / January / 1};
      continue;
    }
    if (!months_[static_cast<unsigned>(ymd.month())]) {
      // Adding a month to a year and month carries over, so December leads to January of the next
      // year.
      t = sys_days{(ymd.year() / ymd.month() + months{1}) / 1};
      continue;
    }
    // c_encoding() counts from Sunday as 0, while the bits count from 1.
    const unsigned weekday_number = weekday{day}.c_encoding() + 1;  // Sunday is 1
    // Both day fields have to agree: "0 0 0 13 * FRI" matches only a Friday the 13th.
    if (!days_[static_cast<unsigned>(ymd.day())] || !weekdays_[weekday_number]) {
      t = day + days{1};
      continue;
    }
    const hh_mm_ss<seconds> time{t - day};
    const int h = static_cast<int>(time.hours().count());
    const int m = static_cast<int>(time.minutes().count());
    const int s = static_cast<int>(time.seconds().count());
    if (!hours_[static_cast<std::size_t>(h)]) {
      // From hour 23 this is hour 24, the next day's midnight, and the date checks then run again
      // for that day.
      t = day + hours{h + 1};
      continue;
    }
    if (!minutes_[static_cast<std::size_t>(m)]) {
      t = day + hours{h} + minutes{m + 1};
      continue;
    }
    if (!seconds_[static_cast<std::size_t>(s)]) {
      t += seconds{1};
      continue;
    }
    return t;
  }
}

// Reads the expression on each call and drops the parser's reason, so a caller can't tell a bad
// expression from one with no later match.
std::optional<sys_seconds> next_run_time(std::string_view expression, Timestamp after) {
  auto parsed = CronExpression::parse(expression);
  if (const auto* e = std::get_if<CronExpression>(&parsed)) return e->next_after(after);
  return std::nullopt;
}

}  // namespace corvanta::daemon::cron_scheduler
