#include "corvanta/text/rfc3339.h"

#include <date/date.h>
#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

namespace corvanta::text {
namespace {

// Reads the text left to right as the common date parsers do: a field that
// the text stops inside is a premature end, a wrong character where a digit
// or separator belongs is invalid, a number outside its field's range is out
// of range, and anything after the offset is trailing.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool number(std::size_t n, int& out) {
    if (s_.size() - i_ < n) return fail(Rfc3339Error::premature_end);
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c < '0' || c > '9') return fail(Rfc3339Error::invalid_characters);
      out = out * 10 + (c - '0');
    }
    i_ += n;
    return true;
  }
  bool literal(std::string_view any_of) {
    if (i_ == s_.size()) return fail(Rfc3339Error::premature_end);
    if (any_of.find(s_[i_]) == std::string_view::npos) return fail(Rfc3339Error::invalid_characters);
    ++i_;
    return true;
  }
  bool in_range(int v, int lo, int hi) { return (v >= lo && v <= hi) || fail(Rfc3339Error::out_of_range); }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool done() const { return i_ == s_.size(); }
  void skip() { ++i_; }
  bool fail(Rfc3339Error e) {
    why = e;
    return false;
  }

  Rfc3339Error why = Rfc3339Error::invalid_characters;

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::string format_rfc3339(Timestamp t, Rfc3339Style style) {
  using namespace std::chrono;
  if (style.fraction_digits < Rfc3339Style::auto_fraction || style.fraction_digits > 9) {
    throw std::invalid_argument(fmt::format("RFC 3339 fraction digits must be 0 to 9, not {}", style.fraction_digits));
  }
  // split in whole seconds and a fraction first: the day of the earliest
  // times lies below what nanoseconds can count
  const std::int64_t count = t.time_since_epoch().count();
  std::int64_t whole = count / 1'000'000'000;
  std::int64_t ns = count % 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    whole -= 1;
  }
  const sys_seconds at{seconds{whole}};
  const auto day = floor<days>(at);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> hms{at - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // ns is 0 to 999,999,999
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

std::string_view to_string(Rfc3339Error e) {
  switch (e) {
    case Rfc3339Error::premature_end: return "premature end of input";
    case Rfc3339Error::invalid_characters: return "input contains invalid characters";
    case Rfc3339Error::out_of_range: return "input is out of range";
    case Rfc3339Error::trailing_input: return "trailing input";
  }
  return {};
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  Rfc3339Error why;
  return parse_rfc3339(s, why);
}

std::optional<Timestamp> parse_rfc3339(std::string_view s, Rfc3339Error& why) {
  using namespace std::chrono;
  Scanner in(s);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // a leap second (60) is accepted and lands on the next second
  const bool fields = in.number(4, y) && in.literal("-") && in.number(2, mo) && in.in_range(mo, 1, 12) &&
                      in.literal("-") && in.number(2, d) && in.in_range(d, 1, 31) && in.literal("Tt ") &&
                      in.number(2, h) && in.in_range(h, 0, 23) && in.literal(":") && in.number(2, mi) &&
                      in.in_range(mi, 0, 59) && in.literal(":") && in.number(2, sec) && in.in_range(sec, 0, 60);
  if (!fields) {
    why = in.why;
    return std::nullopt;
  }
  std::int64_t ns = 0;
  if (in.at('.')) {
    in.skip();
    std::int64_t scale = 100'000'000;
    bool any = false;
    while (in.peek() >= '0' && in.peek() <= '9') {
      ns += (in.peek() - '0') * scale;
      scale /= 10;
      any = true;
      in.skip();
    }
    if (!any) {
      why = in.done() ? Rfc3339Error::premature_end : Rfc3339Error::invalid_characters;
      return std::nullopt;
    }
  }
  seconds offset{0};
  if (in.at('Z') || in.at('z')) {
    in.skip();
  } else {
    const char sign = in.peek();
    int oh = 0, om = 0;
    if (!(in.literal("+-") && in.number(2, oh) && in.in_range(oh, 0, 23) && in.literal(":") && in.number(2, om) &&
          in.in_range(om, 0, 59))) {
      why = in.why;
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    if (sign == '-') offset = -offset;
  }
  if (!in.done()) {
    why = Rfc3339Error::trailing_input;
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) {
    why = Rfc3339Error::out_of_range;
    return std::nullopt;
  }
  // four-digit years keep the seconds far inside 64 bits; only the step to
  // nanoseconds can overflow
  const seconds utc = date::sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{sec} - offset;
  auto t = timestamp_of(sys_seconds{utc}, nanoseconds{ns});
  if (!t) why = Rfc3339Error::out_of_range;
  return t;
}

std::optional<Timestamp> timestamp_of(std::chrono::sys_seconds whole, std::chrono::nanoseconds fraction) {
  auto s = static_cast<std::int64_t>(whole.time_since_epoch().count());
  auto f = static_cast<std::int64_t>(fraction.count());
  // the earliest time the clock holds is a negative second plus a positive
  // fraction, whose second alone lies below the range: give the fraction
  // the sign of the second first
  if (s < 0 && f > 0) {
    s += 1;
    f -= 1'000'000'000;
  }
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(s, std::int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, f, &ns))
    return std::nullopt;
  return Timestamp{std::chrono::nanoseconds{ns}};
}

std::string now_rfc3339(Rfc3339Style style) {
  return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), style);
}

}  // namespace corvanta::text
