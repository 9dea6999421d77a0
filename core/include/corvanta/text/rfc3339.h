#pragma once
// RFC 3339 date-times in UTC.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::text {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// How a time is written. The default, "2026-01-02T03:04:05.250Z", is what
// the system's own files hold; other readers ask for "+00:00" or a fixed
// number of fraction digits.
struct Rfc3339Style {
  enum class Offset {
    z,          // "Z"
    plus_zero,  // "+00:00"
  };
  // The fewest of 0, 3, 6 or 9 fraction digits that hold the fraction exactly.
  static constexpr int auto_fraction = -1;

  Offset offset = Offset::z;
  // auto_fraction, or exactly this many digits (0 to 9; the rest is cut off,
  // never rounded up, so a time is never written later than it is).
  int fraction_digits = auto_fraction;
};

// The time in UTC, for example format_rfc3339(t, {.fraction_digits = 6}).
// Throws std::invalid_argument for fraction_digits outside -1 to 9.
std::string format_rfc3339(Timestamp t, Rfc3339Style style = {});

// "+00:00" in place of "Z": the form most of the system's records stamp.
inline constexpr Rfc3339Style kPlusZero{.offset = Rfc3339Style::Offset::plus_zero};

// The present moment, as format_rfc3339 writes it.
std::string now_rfc3339(Rfc3339Style style = {});

// The time point of whole seconds plus a fraction, or nullopt when the
// clock's signed 64-bit count of nanoseconds cannot hold it (before
// 1677-09-21T00:12:43.145224192Z or after 2262-04-11T23:47:16.854775807Z).
// Every reader that turns text into a Timestamp goes through it.
std::optional<Timestamp> timestamp_of(std::chrono::sys_seconds whole,
                                      std::chrono::nanoseconds fraction = std::chrono::nanoseconds{0});

// Any RFC 3339 date-time (offsets converted to UTC) that a Timestamp can
// hold; nullopt otherwise.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// Why a text is no RFC 3339 date-time, in the words record readers report:
// "premature end of input" (it stops early), "input contains invalid
// characters", "input is out of range" (a month 13, a 30 February, an hour
// 24, an offset of 24 hours, a time the clock cannot hold) or "trailing
// input".
enum class Rfc3339Error { premature_end, invalid_characters, out_of_range, trailing_input };
std::string_view to_string(Rfc3339Error e);

// As above; on refusal `why` says what was wrong with the first character
// that could not be read.
std::optional<Timestamp> parse_rfc3339(std::string_view text, Rfc3339Error& why);

}  // namespace corvanta::text
