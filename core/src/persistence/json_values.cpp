/*
 * Converts error codes, UTC times and file paths between JSON values and their C++ types. Readers
 * fill out and return true, or record the failure in err and return false; writers append to a
 * string.
 */
#include "corvanta/persistence/json_values.h"

#include <array>

#include "corvanta/json/error.h"
#include "corvanta/json/fields.h"
#include "corvanta/text/utf8.h"

namespace corvanta::persistence {

namespace fields = json::fields;

std::string format_utc_time(UtcTime t) {
  return text::format_rfc3339(t, {.offset = text::Rfc3339Style::Offset::plus_zero});
}

bool read_error_code(const json::Value& v, ErrorCode& out, fields::Failure& err) {
  // Built once, on the first call. Names stand in the order of all_error_codes(), so the index
  // found below selects the matching code; the array's size must keep up with that list.
  static const auto names = [] {
    std::array<std::string_view, 44> n{};
    auto codes = all_error_codes();
    for (std::size_t i = 0; i < codes.size(); ++i) n[i] = error_code_name(codes[i]);
    return n;
  }();
  std::size_t index = 0;
  if (!fields::read_unit_enum(v, names, index, err.text)) return fields::failed_at(v, err);
  out = all_error_codes()[index];
  return true;
}

void write_error_code(std::string& out, ErrorCode code) { fields::write_string(out, error_code_name(code)); }

bool read_utc_time(const json::Value& v, UtcTime& out, fields::Failure& err) {
  if (!v.is_string())
    return fields::fail_at(v, err, fields::field_invalid_type(v, "an RFC 3339 formatted date and time string"));
  auto t = text::parse_rfc3339(v.as_string());
  if (!t)
    return fields::fail_at(v, err, json::invalid_value(json::describe(v), "an RFC 3339 formatted date and time string"));
  out = *t;
  return true;
}

void write_utc_time(std::string& out, UtcTime t) { fields::write_string(out, format_utc_time(t)); }

bool read_fs_path(const json::Value& v, FsPath& out, fields::Failure& err) {
  if (!v.is_string()) return fields::fail_at(v, err, fields::field_invalid_type(v, "path string"));
  out = FsPath(v.as_string());
  return true;
}

void write_fs_path(std::string& out, const FsPath& p) { fields::write_string(out, p.native()); }

// Lets a caller check a path before write_fs_path puts its native bytes into a JSON string, since
// a file name need not be valid UTF-8.
bool path_is_writable(const FsPath& p) { return text::is_valid_utf8(p.native()); }

}  // namespace corvanta::persistence
