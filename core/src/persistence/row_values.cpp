/*
 * Converts between database text columns and C++ values: times, and string lists held as JSON
 * arrays. Times are accepted as RFC 3339 or in the format of SQLite's datetime('now').
 */
#include "corvanta/persistence/row_values.h"

#include <date/date.h>

#include <sstream>

#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::persistence {

std::optional<UtcTime> read_stored_time(std::string_view text) {
  if (auto t = text::parse_rfc3339(text)) return t;
  // datetime('now'): exactly "YYYY-MM-DD HH:MM:SS"
  if (text.size() != 19 || text[10] != ' ') return std::nullopt;
  std::istringstream in{std::string(text)};
  date::sys_seconds t;
  in >> date::parse("%Y-%m-%d %H:%M:%S", t);
  // Text left over after the seconds counts as a failure too.
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return text::timestamp_of(t);
}

UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Missing or unreadable times turn into the current one, so two reads of the same bad text differ;
// stored_time_or_none reports them as nullopt instead.
UtcTime stored_time_or_now(std::string_view text) {
  if (auto t = read_stored_time(text)) return *t;
  return utc_now();
}

std::optional<UtcTime> stored_time_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return read_stored_time(*text);
}

std::string write_string_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    json::fields::write_string(out, list[i]);
  }
  out += ']';
  return out;
}

std::optional<std::vector<std::string>> read_string_list(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok() || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& e : v->as_array()) {
    // One element of another type rejects the whole list; an empty array is a valid, empty list.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.as_string());
  }
  return out;
}

}  // namespace corvanta::persistence
