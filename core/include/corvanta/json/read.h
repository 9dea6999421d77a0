#pragma once
// Reading typed records from the value tree, by one set of rules for every
// record of the system (WebSocket data objects, nested records, files):
//
// - object form: members matched by exact name in any order, unknown names
//   skipped with their values, a name seen twice fails with
//   "duplicate field `x`", after the closing brace the first required field
//   not seen (declaration order) fails with "missing field `x`";
// - an optional field absent or null has no value; a defaulted field may be
//   absent (keeps its default) but null is read by its type like any value;
// - array form (where the record allows it): the field values in
//   declaration order, exactly as many as fields.
//
// Readers throw ReadError whose offset is where a streaming reader would
// have stood on finding the problem; try_read() turns it into a Result.
//
// A record reader is a table of fields and a switch:
//
//   static constexpr json::Field fields[] = {{"code"}, {"message"}, {"note", json::optional}};
//   ErrorData out;
//   json::read_record(v, {"struct variant WsResponse::Error", fields, json::RecordForm::variant_data},
//       [&](std::size_t i, const json::Value& f) {
//         switch (i) {
//           case 0: out.code = json::read_u32(f); break;
//           case 1: out.message = json::read_string(f); break;
//           case 2: out.note = json::read_string(f); break;
//         }
//       });

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corvanta/json/error.h"
#include "corvanta/json/value.h"

namespace corvanta::json {

enum class Presence : unsigned char { required, optional, defaulted };
inline constexpr Presence required = Presence::required;
inline constexpr Presence optional = Presence::optional;
inline constexpr Presence defaulted = Presence::defaulted;

struct Field {
  std::string_view name;
  Presence presence = Presence::required;
};

enum class RecordForm : unsigned char {
  // The data object of a message variant: an object only; a null value is
  // named "null" in the type error.
  variant_data,
  // A record held in a message: object or array form; an array that is too
  // long fails with "invalid length N, expected M elements in sequence".
  held,
  // A record of a JSON document (files): object or array form; an array that
  // is too long fails with "invalid length N, expected fewer elements in array".
  document,
};

struct Record {
  // "struct X" or "struct variant WsRequest::X"; the array-form length text
  // is this followed by " with N elements".
  std::string_view expecting;
  std::span<const Field> fields;
  RecordForm form = RecordForm::held;
};

// A non-owning reference to `void(std::size_t field_index, const Value&)`.
class FieldVisitor {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FieldVisitor>)
  FieldVisitor(F&& f) noexcept
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, std::size_t i, const Value& v) { (*static_cast<std::remove_reference_t<F>*>(o))(i, v); }) {}
  void operator()(std::size_t i, const Value& v) const { call_(obj_, i, v); }

 private:
  void* obj_;
  void (*call_)(void*, std::size_t, const Value&);
};

// Walks a record value: calls `visit` once per field present (in text order
// for an object, declaration order for an array), except for optional fields
// holding null. Throws ReadError on the first problem.
void read_record(const Value& v, const Record& record, FieldVisitor visit);

// The index of `name` in `names` (exact bytes), or throws "unknown variant".
std::size_t match_variant(std::string_view name, std::span<const std::string_view> names,
                          std::size_t offset = no_offset);

// An enumeration value in its external form: a string naming the variant, or
// an object with exactly one member whose name is the variant and whose value
// is the variant's content. Otherwise "invalid type: ..., expected string or
// map" / "invalid value: map, expected map with a single key".
struct Tagged {
  std::size_t index;
  const Value* content;  // nullptr for the string form
};
// `null_word` names a null in the type error ("null" where the value stands
// for a whole message part, "unit value" for a field).
Tagged read_tagged(const Value& v, std::span<const std::string_view> names,
                   NullWord null_word = NullWord::unit_value);
// A variant without content: as read_tagged, the content (if any) being null
// or an empty object, else "invalid type: ..., expected unit".
std::size_t read_unit_variant(const Value& v, std::span<const std::string_view> names,
                              NullWord null_word = NullWord::unit_value);

// Field readers, each with the expectation word of its type. Integers refuse
// floating values (invalid type) and integers outside their range (invalid
// value: integer `300`, expected u8).
std::string read_string(const Value& v);    // "a string"
bool read_bool(const Value& v);             // "a boolean"
std::uint8_t read_u8(const Value& v);       // "u8"
std::uint16_t read_u16(const Value& v);     // "u16"
std::uint32_t read_u32(const Value& v);     // "u32"
std::uint64_t read_u64(const Value& v);     // "u64"
std::uint64_t read_usize(const Value& v);   // "usize"
std::int8_t read_i8(const Value& v);        // "i8"
std::int16_t read_i16(const Value& v);      // "i16"
std::int32_t read_i32(const Value& v);      // "i32"
std::int64_t read_i64(const Value& v);      // "i64"
double read_f64(const Value& v);            // "f64"; integers are converted
float read_f32(const Value& v);             // "f32"
// Any JSON value, null included, held as a free-form document (canonical()).
Value read_any(const Value& v);

// The general forms behind the integer readers.
std::uint64_t read_unsigned(const Value& v, std::uint64_t max, std::string_view expecting);
std::int64_t read_signed(const Value& v, std::int64_t min, std::int64_t max,
                         std::string_view expecting);

// The value as an array ("a sequence") or an object ("a map"), else throws.
const Array& expect_array(const Value& v, std::string_view expecting = "a sequence");
const Object& expect_object(const Value& v, std::string_view expecting = "a map");
// Throws "invalid type: <value, null as unit value>, expected <expecting>"
// at the value's position.
[[noreturn]] void fail_invalid_type(const Value& v, std::string_view expecting);
// Throws `message` at the value's position (end of a scalar, start of an
// array or object, where a streaming reader finds the problem).
[[noreturn]] void fail_at(const Value& v, std::string message);

// A list: an array whose elements are read with `read_element`.
template <class F>
auto read_list(const Value& v, F&& read_element) {
  using T = std::remove_cvref_t<decltype(read_element(v))>;
  const Array& a = expect_array(v);
  std::vector<T> out;
  out.reserve(a.size());
  for (const Value& e : a) out.push_back(read_element(e));
  return out;
}

// A map from strings: an object whose values are read with `read_entry`;
// of duplicate names the last wins. Map is std::map / std::unordered_map.
template <class Map, class F>
Map read_map(const Value& v, F&& read_entry) {
  Map out;
  for (const Member& m : expect_object(v)) out.insert_or_assign(m.name, read_entry(m.value));
  return out;
}

// Null as none, anything else read with `read`; for list elements and map
// values (record fields get this from read_record).
template <class F>
auto read_optional(const Value& v, F&& read) -> std::optional<std::remove_cvref_t<decltype(read(v))>> {
  if (v.is_null()) return std::nullopt;
  return read(v);
}

}  // namespace corvanta::json
