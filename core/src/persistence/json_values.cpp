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

bool read_value(const json::Value& v, ErrorCode& out, std::string& err) {
  static const auto names = [] {
    std::array<std::string_view, 44> n{};
    auto codes = all_error_codes();
    for (std::size_t i = 0; i < codes.size(); ++i) n[i] = error_code_name(codes[i]);
    return n;
  }();
  std::size_t index = 0;
  if (!fields::read_unit_enum(v, names, index, err)) return false;
  out = all_error_codes()[index];
  return true;
}

void write_value(std::string& out, ErrorCode code) { fields::write_string(out, error_code_name(code)); }

bool read_value(const json::Value& v, UtcTime& out, std::string& err) {
  if (!v.is_string()) {
    err = fields::field_invalid_type(v, "an RFC 3339 formatted date and time string");
    return false;
  }
  auto t = text::parse_rfc3339(v.as_string());
  if (!t) {
    err = json::invalid_value(json::describe(v), "an RFC 3339 formatted date and time string");
    return false;
  }
  out = *t;
  return true;
}

void write_value(std::string& out, UtcTime t) { fields::write_string(out, format_utc_time(t)); }

bool read_value(const json::Value& v, FsPath& out, std::string& err) {
  if (!v.is_string()) {
    err = fields::field_invalid_type(v, "path string");
    return false;
  }
  out = FsPath(v.as_string());
  return true;
}

void write_value(std::string& out, const FsPath& p) { fields::write_string(out, p.native()); }

bool path_is_writable(const FsPath& p) { return text::is_valid_utf8(p.native()); }

}  // namespace corvanta::persistence
