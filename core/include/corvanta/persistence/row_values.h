#pragma once
// Column values that the orchestration stores read alike: times and JSON
// texts kept in columns.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/persistence/json_values.h"

namespace corvanta::persistence {

// An RFC 3339 text, or SQLite's datetime('now') form "YYYY-MM-DD HH:MM:SS"
// (UTC) that column defaults write; nullopt for anything else.
std::optional<UtcTime> read_stored_time(std::string_view text);
// A required time: text that is no time reads as now.
UtcTime stored_time_or_now(std::string_view text);
// An optional time: NULL or text that is no time reads as none.
std::optional<UtcTime> stored_time_or_none(const std::optional<std::string>& text);

UtcTime utc_now();

// A JSON array of strings, compact; and its reading (only blanks may follow),
// nullopt when the text is anything else.
std::string write_string_list(const std::vector<std::string>& list);
std::optional<std::vector<std::string>> read_string_list(std::string_view text);

}  // namespace corvanta::persistence
