/*
 * Reads and writes single field values: enum names, timestamps, 32-bit floats and file names. A
 * reader returns true with its output set, or false with an error that says what was found and
 * what was expected. The writers pass the value, as text where it needs a form of its own, to the
 * JSON writer.
 */
#include "corvanta/json/fields.h"

#include "corvanta/json/timestamp_field.h"
#include "corvanta/json/write.h"
#include "corvanta/text/file_name.h"

namespace corvanta::json::fields {

bool read_unit_enum(const json::Value& v, std::span<const std::string_view> names, std::size_t& index, std::string& err) {
  auto by_name = [&](std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) {
        index = i;
        return true;
      }
    err = json::unknown_variant(name, names);
    return false;
  };
  // only a name: a number would make a stored position (a "status": 2 from
  // an older list of names) read as whatever name now stands there
  if (v.is_string()) return by_name(v.as_string());
  // An object with one member, the name as key and null as value, is taken like the plain string.
  if (v.is_object()) {
    const auto& members = v.as_object();
    if (members.size() != 1) {
      err = json::invalid_value("map", "map with a single key");
      return false;
    }
    if (!by_name(members[0].name)) return false;
    // index is already set when the member's value turns out not to be null, so callers may use it
    // only after a true result.
    if (members[0].value.is_null()) return true;
    err = invalid_type(members[0].value, "unit variant");
    return false;
  }
  err = field_invalid_type(v, "variant identifier");
  return false;
}

// Replaces the value quoted in an error by its kind alone: "invalid type: integer `5`, expected a
// string" becomes "invalid type: integer, expected a string". The result is false in every case,
// so a failing reader can return this call directly.
bool hide_value(const json::Value& v, std::string& err) {
  std::string_view kind;
  switch (v.kind()) {
    case Kind::boolean: kind = "boolean"; break;
    case Kind::u64:
    case Kind::i64: kind = "integer"; break;
    case Kind::f64: kind = "floating point"; break;
    case Kind::string: kind = "string"; break;
    // null, a sequence and a map are named without a value
    default: return false;
  }
  // the readers name the value as describe() does: that text, exactly
  const std::string shown = json::describe(v);
  if (const std::size_t at = err.find(shown); at != std::string::npos) err.replace(at, shown.size(), kind);
  return false;
}

// Differs from read_rfc3339() in its errors: a string that does not parse is quoted in the
// message, and the failure is recorded together with the value it belongs to.
bool read_timestamp(const json::Value& v, Timestamp& out, Failure& err) {
  std::string s;
  if (!read_string(v, s, err.text)) return failed_at(v, err);
  auto t = text::parse_rfc3339(s);
  if (!t) return fail_at(v, err, json::invalid_value(json::describe(v), "an RFC 3339 date-time"));
  out = *t;
  return true;
}

void write_timestamp(std::string& out, const Timestamp& t) { write_string(out, text::format_rfc3339(t)); }

bool read_f32(const json::Value& v, float& out, std::string& err) {
  // Integers go straight from 64 bits to float and are rounded once; by way of a double they could
  // be rounded twice and end one step off.
  if (v.is_u64()) {
    out = static_cast<float>(v.as_u64());
  } else if (v.is_i64()) {
    out = static_cast<float>(v.as_i64());
  } else if (v.is_number()) {
    out = static_cast<float>(v.to_f64());
  } else {
    err = field_invalid_type(v, "f32");
    return false;
  }
  return true;
}

bool read_rfc3339(const json::Value& v, Timestamp& out, std::string& err) {
  if (!v.is_string()) {
    err = field_invalid_type(v, "an RFC 3339 formatted date and time string");
    return false;
  }
  // The parser's own reason becomes the whole error text here, without the rejected string.
  text::Rfc3339Error why{};
  auto t = text::parse_rfc3339(v.as_string(), why);
  if (!t) {
    err = text::to_string(why);
    return false;
  }
  out = *t;
  return true;
}

void write_rfc3339(std::string& out, Timestamp t) { write_string(out, text::format_rfc3339(t)); }

void write_string(std::string& out, std::string_view s) { json::write_string(out, s); }
void write_file_name(std::string& out, std::string_view name) { json::write_string(out, text::file_name_text(name)); }

bool read_file_name(const json::Value& v, std::string& out, std::string& err) {
  if (!v.is_string()) {
    err = field_invalid_type(v, "a string");
    return false;
  }
  std::string why;
  // The JSON string is the written form of a name and is decoded to bytes here. When that fails,
  // the decoder's reason is added in brackets to the expected text, and out keeps its old content.
  auto bytes = text::file_name_bytes(v.as_string(), &why);
  if (!bytes) {
    err = json::invalid_value(json::describe(v), "a file name (" + why + ")");
    return false;
  }
  out = std::move(*bytes);
  return true;
}
void write_json(std::string& out, const json::Value& v) { json::Writer(out).any(v); }
void write_f64(std::string& out, double d) { json::write_double(out, d); }
void write_f32(std::string& out, float f) { json::write_float(out, f); }

}  // namespace corvanta::json::fields
