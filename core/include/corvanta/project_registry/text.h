#pragma once
// Text helpers shared by the JSON files of ~/.corvanta: whole-file UTF-8
// reads, UTF-8 checks, quoted paths for messages and RFC 3339 times.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::project_registry {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// The whole file as text. Throws std::system_error for a missing or
// unreadable file or a folder, and for bytes that are not UTF-8
// ("stream did not contain valid UTF-8").
std::string read_utf8_file(const std::filesystem::path& path);

// The path's text in double quotes; quotes, backslashes and control
// characters escaped with backslashes.
std::string quoted(const std::filesystem::path& path);

// "2026-01-02T03:04:05Z", with 3, 6 or 9 fraction digits only when the
// fraction is not zero.
std::string format_rfc3339(Timestamp t);
// Any RFC 3339 date-time (offsets converted to UTC); nullopt otherwise.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace corvanta::project_registry
