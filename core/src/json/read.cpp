/*
 * Turns parsed JSON values into typed C++ data, or throws ReadError with a message and an offset.
 * Records enter through read_record, which picks the object or array form and hands field indexes
 * and values to the visitor. Named variants go through read_tagged, and the fixed-width integers
 * share two range-checking readers. A value of the wrong kind ends in fail_at, which always
 * throws, so the code after such a check can rely on the kind. No state is kept between calls.
 */
#include <fmt/format.h>

#include <limits>

#include "corvanta/json/read.h"

namespace corvanta::json {
namespace {

// Where a streaming reader stands when it finds a value of the wrong kind:
// after a scalar, before the bracket of an array or object.
std::size_t found_at(const Value& v) { return v.is_array() || v.is_object() ? v.begin() : v.end(); }

std::string with_elements(std::string_view what, std::size_t n) {
  return fmt::format("{} with {} element{}", what, n, n == 1 ? "" : "s");
}

// Visits follow the order of the members in the text, not that of the record. Some may already
// have run when a later member or the final check throws, so the target can be half filled on an
// error.
void read_object_form(const Value& v, const Record& record, FieldVisitor visit) {
  const std::size_t count = record.fields.size();
  // Up to 64 fields the flags stay on the stack; only a larger record allocates. seen and mark
  // have to choose by the same test, or a mark would land in the array that is not read.
  bool small[64] = {};
  std::vector<bool> large;
  if (count > 64) large.resize(count);
  auto seen = [&](std::size_t i) -> bool { return count > 64 ? large[i] : small[i]; };
  auto mark = [&](std::size_t i) {
    if (count > 64)
      large[i] = true;
    else
      small[i] = true;
  };
  for (const Member& m : v.as_object()) {
    std::size_t i = 0;
    while (i < count && record.fields[i].name != m.name) ++i;
    // Unknown names are skipped, even repeated ones; only names in the record can count as
    // duplicates.
    if (i == count) continue;
    if (seen(i)) throw ReadError(duplicate_field(m.name), m.key_end);
    // Marked before the null test, so for an optional field "a" the text {"a":null,"a":1} is still
    // a duplicate. A null skips just the visit.
    mark(i);
    if (record.fields[i].presence == Presence::optional && m.value.is_null()) continue;
    visit(i, m.value);
  }
  for (std::size_t i = 0; i < count; ++i)
    if (!seen(i) && record.fields[i].presence == Presence::required)
      throw ReadError(missing_field(record.fields[i].name), v.end());
}

// Element i belongs to field i, so the order of record.fields is part of the format. An optional
// field may be null here but not left out at the end, while the object form accepts both.
void read_array_form(const Value& v, const Record& record, FieldVisitor visit) {
  const Array& a = v.as_array();
  const std::size_t count = record.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= a.size()) {
      // a defaulted field may be left out at the end, as in the object form
      if (record.fields[i].presence == Presence::defaulted) continue;
      throw ReadError(invalid_length(i, with_elements(record.expecting, count)), v.end());
    }
    if (record.fields[i].presence == Presence::optional && a[i].is_null()) continue;
    visit(i, a[i]);
  }
  // Checked after the visits: with 2 fields and 3 elements, both fields are visited before the
  // error reports length 3.
  if (a.size() > count) {
    std::string expected = record.form == RecordForm::document
                               ? std::string("fewer elements in array")
                               : fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s");
    throw ReadError(invalid_length(a.size(), expected), v.end());
  }
}

}  // namespace

void fail_at(const Value& v, std::string message) { throw ReadError(std::move(message), found_at(v)); }

void fail_invalid_type(const Value& v, std::string_view expecting) {
  fail_at(v, invalid_type(describe(v, NullWord::unit_value), expecting));
}

void read_record(const Value& v, const Record& record, FieldVisitor visit) {
  if (v.is_object()) return read_object_form(v, record, visit);
  // variant_data accepts the object form alone; an array then gets the same type error as a
  // scalar.
  if (v.is_array() && record.form != RecordForm::variant_data) return read_array_form(v, record, visit);
  NullWord word = record.form == RecordForm::variant_data ? NullWord::null : NullWord::unit_value;
  fail_at(v, invalid_type(describe(v, word), record.expecting));
}

std::size_t match_variant(std::string_view name, std::span<const std::string_view> names, std::size_t offset) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  throw ReadError(unknown_variant(name, names), offset);
}

// Accepts "name" or {"name": content}. The content pointer is null for the bare string and
// otherwise points into v, so it must not be used after v is gone or changed.
Tagged read_tagged(const Value& v, std::span<const std::string_view> names, NullWord null_word) {
  if (v.is_string()) return {match_variant(v.as_string(), names, v.end()), nullptr};
  if (v.is_object()) {
    const Object& o = v.as_object();
    // Members are counted as written, so {"a":1,"a":2} is refused as well.
    if (o.size() != 1) fail_at(v, invalid_value("map", "map with a single key"));
    return {match_variant(o[0].name, names, o[0].key_end), &o[0].value};
  }
  fail_at(v, invalid_type(describe(v, null_word), "string or map"));
}

std::size_t read_unit_variant(const Value& v, std::span<const std::string_view> names, NullWord null_word) {
  Tagged t = read_tagged(v, names, null_word);
  // For a variant "x" this lets through "x", {"x":null} and {"x":{}}; {"x":[]} fails, with the
  // error placed at the content rather than at the whole value.
  if (t.content && !t.content->is_null() && !(t.content->is_object() && t.content->as_object().empty()))
    fail_at(*t.content, invalid_type(describe(*t.content, NullWord::unit_value), "unit"));
  return t.index;
}

std::string read_string(const Value& v) {
  if (!v.is_string()) fail_invalid_type(v, "a string");
  return v.as_string();
}

bool read_bool(const Value& v) {
  if (!v.is_bool()) fail_invalid_type(v, "a boolean");
  return v.as_bool();
}

std::uint64_t read_unsigned(const Value& v, std::uint64_t max, std::string_view expecting) {
  if (v.is_u64()) {
    if (v.as_u64() > max) fail_at(v, invalid_value(describe(v), expecting));
    return v.as_u64();
  }
  // A value held as i64 is an integer of the wrong range, hence "invalid value"; a float such as
  // 1.0 falls through to "invalid type".
  if (v.is_i64()) fail_at(v, invalid_value(describe(v), expecting));
  fail_invalid_type(v, expecting);
}

std::int64_t read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expecting) {
  if (v.is_i64()) {
    if (v.as_i64() < min || v.as_i64() > max) fail_at(v, invalid_value(describe(v), expecting));
    return v.as_i64();
  }
  if (v.is_u64()) {
    // Compared as unsigned, because casting first could turn a huge value negative and let it
    // pass. min needs no test, as a u64 is never below zero. For i8, 200 > 127 fails here. The
    // cast of max relies on it not being negative.
    if (v.as_u64() > static_cast<std::uint64_t>(max)) fail_at(v, invalid_value(describe(v), expecting));
    return static_cast<std::int64_t>(v.as_u64());
  }
  fail_invalid_type(v, expecting);
}

std::uint8_t read_u8(const Value& v) { return static_cast<std::uint8_t>(read_unsigned(v, 0xFF, "u8")); }
std::uint16_t read_u16(const Value& v) { return static_cast<std::uint16_t>(read_unsigned(v, 0xFFFF, "u16")); }
std::uint32_t read_u32(const Value& v) {
  return static_cast<std::uint32_t>(read_unsigned(v, 0xFFFFFFFFu, "u32"));
}
std::uint64_t read_u64(const Value& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}
std::uint64_t read_usize(const Value& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "usize");
}
std::int8_t read_i8(const Value& v) { return static_cast<std::int8_t>(read_signed(v, -128, 127, "i8")); }
std::int16_t read_i16(const Value& v) {
  return static_cast<std::int16_t>(read_signed(v, -32768, 32767, "i16"));
}
std::int32_t read_i32(const Value& v) {
  return static_cast<std::int32_t>(read_signed(v, std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max(), "i32"));
}
std::int64_t read_i64(const Value& v) {
  return read_signed(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                     "i64");
}

double read_f64(const Value& v) {
  // Integers are accepted too, and to_f64 converts them.
  if (!v.is_number()) fail_invalid_type(v, "f64");
  return v.to_f64();
}
float read_f32(const Value& v) {
  if (!v.is_number()) fail_invalid_type(v, "f32");
  return static_cast<float>(v.to_f64());
}

// canonical takes its argument by value, so it sorts and prunes a copy and v stays as it was.
Value read_any(const Value& v) { return canonical(v); }

// The reference returned points into v and lives no longer than v does.
const Array& expect_array(const Value& v, std::string_view expecting) {
  if (!v.is_array()) fail_invalid_type(v, expecting);
  return v.as_array();
}

const Object& expect_object(const Value& v, std::string_view expecting) {
  if (!v.is_object()) fail_invalid_type(v, expecting);
  return v.as_object();
}

}  // namespace corvanta::json
