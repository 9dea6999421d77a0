#pragma once
// RFC 3339 date-times in UTC.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::text {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2026-01-02T03:04:05Z", with 3, 6 or 9 fraction digits only when the
// fraction is not zero.
std::string format_rfc3339(Timestamp t);

// Any RFC 3339 date-time (offsets converted to UTC); nullopt otherwise.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace corvanta::text
