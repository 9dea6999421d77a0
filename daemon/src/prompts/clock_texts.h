#pragma once
// The times and ids this module's records take from a clock reading.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "corvanta/text/rfc3339.h"

namespace corvanta::daemon::prompts {

// A reading before the Unix epoch counts as the epoch itself.
inline text::Timestamp not_before_epoch(std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> t) {
  return std::max(text::Timestamp(t.time_since_epoch()), text::Timestamp{});
}

// Whole milliseconds since the epoch (0 before it).
inline std::uint64_t epoch_millis(text::Timestamp t) {
  return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// "<prefix><ms>", or the next free number when `taken` already holds that
// id: two entries made in one millisecond never share an id, so a delete by
// id never removes two.
template <class Taken>
std::string unique_millis_id(std::string_view prefix, std::uint64_t ms, Taken&& taken) {
  std::string id = fmt::format("{}{}", prefix, ms);
  while (taken(id)) id = fmt::format("{}{}", prefix, ++ms);
  return id;
}

// "2026-01-02T03:04:05+00:00", with 3, 6 or 9 fraction digits when the
// fraction is not zero.
inline std::string plus_zero_time(text::Timestamp t) {
  return text::format_rfc3339(t, {.offset = text::Rfc3339Style::Offset::plus_zero});
}

// The current time in that form, from the system clock.
inline std::string plus_zero_now() { return plus_zero_time(not_before_epoch(std::chrono::system_clock::now())); }

}  // namespace corvanta::daemon::prompts
