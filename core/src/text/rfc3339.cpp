#include "corvanta/text/rfc3339.h"

#include <date/date.h>
#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

namespace corvanta::text {
namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string format_rfc3339(Timestamp t, Rfc3339Style style) {
  using namespace std::chrono;
  if (style.fraction_digits < Rfc3339Style::auto_fraction || style.fraction_digits > 9) {
    throw std::invalid_argument(fmt::format("RFC 3339 fraction digits must be 0 to 9, not {}", style.fraction_digits));
  }
  const auto day = floor<days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<nanoseconds> hms{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const auto ns = hms.subseconds().count();  // 0 to 999,999,999: the time is floored to its day
  int digits = style.fraction_digits;
  if (digits == Rfc3339Style::auto_fraction) {
    digits = ns == 0 ? 0 : ns % 1'000'000 == 0 ? 3 : ns % 1'000 == 0 ? 6 : 9;
  }
  if (digits > 0) {
    std::int64_t scale = 1;
    for (int i = digits; i < 9; ++i) scale *= 10;
    out += fmt::format(".{:0{}}", ns / scale, digits);
  }
  out += style.offset == Rfc3339Style::Offset::z ? "Z" : "+00:00";
  return out;
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  // a leap second (60) is accepted and lands on the next second
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t i = 19;
  std::int64_t ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    std::int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  seconds offset{0};
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const Timestamp local = sys_days{date::sys_days{ymd}.time_since_epoch()} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{ns};
  return local - offset;
}

}  // namespace corvanta::text
