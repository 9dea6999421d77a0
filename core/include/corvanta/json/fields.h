#pragma once
// What the generated record readers and writers use of the JSON layer (the
// message records and any module's records, see corvanta_json_records in
// cmake/Corvanta.cmake): plain walks over the generic value tree, the leaf
// readers of the field types with their expectation texts, and the leaf
// writers. Readers report failure by returning false with the message in
// `err`; the caller adds the position.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "corvanta/json/error.h"
#include "corvanta/json/value.h"

namespace corvanta::json::fields {

inline bool is_null(const json::Value& v) { return v.is_null(); }
inline bool is_object(const json::Value& v) { return v.is_object(); }
inline bool is_array(const json::Value& v) { return v.is_array(); }
inline bool is_string(const json::Value& v) { return v.is_string(); }
inline std::string_view string_of(const json::Value& v) { return v.as_string(); }
inline std::size_t array_size(const json::Value& v) { return v.as_array().size(); }
inline const json::Value& element(const json::Value& v, std::size_t i) { return v.as_array()[i]; }
inline std::size_t member_count(const json::Value& v) { return v.as_object().size(); }
inline std::string_view member_key(const json::Value& v, std::size_t i) { return v.as_object()[i].name; }
inline std::size_t member_key_end(const json::Value& v, std::size_t i) { return v.as_object()[i].key_end; }
inline const json::Value& member_value(const json::Value& v, std::size_t i) { return v.as_object()[i].value; }

// A struct or enum that meets the wrong kind of value names it as found:
// "null", "map", "sequence", ...
inline std::string invalid_type(const json::Value& v, std::string_view expected) {
  return json::invalid_type(json::describe(v), expected);
}
// A field that meets the wrong kind of value: a null there is a "unit value".
inline std::string field_invalid_type(const json::Value& v, std::string_view expected) {
  return json::invalid_type(json::describe(v, json::NullWord::unit_value), expected);
}
// After a failed read of a secret field, or of a record that holds one,
// where the value found was `v`: the error names the kind of that value
// but not the value ("invalid type: integer, expected a string" for
// "invalid type: integer `7`, expected a string"). Returns false, for
// `return hide_value(v, err);`.
bool hide_value(const json::Value& v, std::string& err);
inline std::string missing_field(std::string_view name) { return json::missing_field(name); }
inline std::string duplicate_field(std::string_view name) { return json::duplicate_field(name); }
inline std::string invalid_length(std::size_t n, std::string_view expected) {
  return json::invalid_length(n, expected);
}
inline std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return json::unknown_variant(name, names);
}

// Why a module's record could not be read, and where: a type error after a
// scalar or at the bracket of an array or object, a duplicate after its key,
// a missing field or a wrong length at the end of the record.
struct Failure {
  std::string text;
  std::size_t offset = json::no_offset;
};
inline std::size_t found_at(const json::Value& v) { return v.is_array() || v.is_object() ? v.begin() : v.end(); }
inline bool fail(Failure& f, std::string text, std::size_t offset) {
  f.text = std::move(text);
  f.offset = offset;
  return false;
}
// After a leaf reader wrote f.text: the failure is where `v` was found.
inline bool failed_at(const json::Value& v, Failure& f) {
  f.offset = found_at(v);
  return false;
}
inline bool fail_at(const json::Value& v, Failure& f, std::string text) {
  return fail(f, std::move(text), found_at(v));
}

// The record a generated reader makes of `v`, or json::ReadError (for
// json::read_document and json::try_read).
template <class T>
T read_or_throw(const json::Value& v, bool (*read)(const json::Value&, T&, Failure&)) {
  T out{};
  Failure f;
  if (!read(v, out, f)) throw json::ReadError(std::move(f.text), f.offset);
  return out;
}

inline bool read_string(const json::Value& v, std::string& out, std::string& err) {
  if (!v.is_string()) {
    err = field_invalid_type(v, "a string");
    return false;
  }
  out = v.as_string();
  return true;
}

// A text the schema marks as naming a file: the name's bytes, which need
// not be UTF-8 (text::file_name_bytes); a text that is no name's form is an
// invalid value.
bool read_file_name(const json::Value& v, std::string& out, std::string& err);

inline bool read_bool(const json::Value& v, bool& out, std::string& err) {
  if (!v.is_bool()) {
    err = field_invalid_type(v, "a boolean");
    return false;
  }
  out = v.as_bool();
  return true;
}

// Integers: a number of the wrong sign or size is an invalid value, anything
// else (a fraction or exponent included) an invalid type.
template <class T>
bool read_integer(const json::Value& v, T& out, std::string& err, std::string_view expected) {
  if (v.is_u64() || (v.is_i64() && v.as_i64() >= 0)) {
    const std::uint64_t n = v.is_u64() ? v.as_u64() : static_cast<std::uint64_t>(v.as_i64());
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(n);
      return true;
    }
  } else if (v.is_i64()) {
    const std::int64_t n = v.as_i64();
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (n >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        out = static_cast<T>(n);
        return true;
      }
    }
  } else {
    err = field_invalid_type(v, expected);
    return false;
  }
  err = json::invalid_value(json::describe(v), expected);
  return false;
}

inline bool read_u8(const json::Value& v, std::uint8_t& o, std::string& e) { return read_integer(v, o, e, "u8"); }
inline bool read_u16(const json::Value& v, std::uint16_t& o, std::string& e) { return read_integer(v, o, e, "u16"); }
inline bool read_u32(const json::Value& v, std::uint32_t& o, std::string& e) { return read_integer(v, o, e, "u32"); }
// A TCP port a client names: 0 ("any free port" to the system) is no port
// one can serve on or reach, refused as a number past 65535 is.
inline bool read_port(const json::Value& v, std::uint16_t& o, std::string& e) {
  constexpr std::string_view expected = "a port from 1 to 65535";
  if (!read_integer(v, o, e, expected)) return false;
  if (o != 0) return true;
  e = json::invalid_value(json::describe(v), expected);
  return false;
}
inline bool read_u64(const json::Value& v, std::uint64_t& o, std::string& e) { return read_integer(v, o, e, "u64"); }
inline bool read_usize(const json::Value& v, std::uint64_t& o, std::string& e) {
  return read_integer(v, o, e, "usize");
}
inline bool read_i32(const json::Value& v, std::int32_t& o, std::string& e) { return read_integer(v, o, e, "i32"); }
inline bool read_i64(const json::Value& v, std::int64_t& o, std::string& e) { return read_integer(v, o, e, "i64"); }

inline bool read_f64(const json::Value& v, double& out, std::string& err) {
  if (!v.is_number()) {
    err = field_invalid_type(v, "f64");
    return false;
  }
  out = v.to_f64();
  return true;
}

// Any number, as the nearest 32-bit float (integers rounded once, from
// their exact value).
bool read_f32(const json::Value& v, float& out, std::string& err);

// A date-time in RFC 3339 form with any offset, held in UTC; a string that
// is none fails with the date parser's words ("premature end of input", ...).
bool read_rfc3339(const json::Value& v, std::chrono::sys_time<std::chrono::nanoseconds>& out, std::string& err);
void write_rfc3339(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> t);

// A free-form value keeps its objects sorted by key (the last of duplicates).
inline bool read_json(const json::Value& v, json::Value& out, std::string&) {
  out = json::canonical(v);
  return true;
}

// An enumeration written as one of its texts; also read from a one-member
// object whose key is the text and whose value is null. A number is refused
// ("invalid type: integer `2`, expected variant identifier").
bool read_unit_enum(const json::Value& v, std::span<const std::string_view> names, std::size_t& index, std::string& err);

void write_string(std::string& out, std::string_view s);
// A file name's bytes as their text (text::file_name_text): UTF-8 as it is,
// any other byte kept, never replaced by U+FFFD.
void write_file_name(std::string& out, std::string_view name);
void write_json(std::string& out, const json::Value& v);
void write_f64(std::string& out, double d);
void write_f32(std::string& out, float f);
inline void write_bool(std::string& out, bool b) { out += b ? "true" : "false"; }
template <class T>
void write_integer(std::string& out, T n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}
inline void write_u8(std::string& o, std::uint8_t n) { write_integer(o, n); }
inline void write_u16(std::string& o, std::uint16_t n) { write_integer(o, n); }
inline void write_port(std::string& o, std::uint16_t n) { write_integer(o, n); }
inline void write_u32(std::string& o, std::uint32_t n) { write_integer(o, n); }
inline void write_u64(std::string& o, std::uint64_t n) { write_integer(o, n); }
inline void write_usize(std::string& o, std::uint64_t n) { write_integer(o, n); }
inline void write_i32(std::string& o, std::int32_t n) { write_integer(o, n); }
inline void write_i64(std::string& o, std::int64_t n) { write_integer(o, n); }

}  // namespace corvanta::json::fields
