#pragma once
// Writing JSON text: compact (no blanks at all) or pretty (two-space
// indentation, "name": value, no line break at the end).
//
// Strings escape \" and \\, \b \t \n \f \r, every other byte below 0x20 as
// \u00xx (lower-case hex); everything else, 0x7F and UTF-8 included, is
// copied as it is, except that each byte that starts no valid UTF-8
// sequence is written as U+FFFD: what the writer makes is always UTF-8. Integers are written in decimal; doubles in the shortest
// form that reads back to the same double, always with a fraction or an
// exponent (1.0, 0.1, 1e16, 1.5e-7); NaN and the infinities as null.

#include <cstdint>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "corvanta/json/value.h"

namespace corvanta::json {

enum class Style : unsigned char { compact, pretty };

// Appends JSON to a caller's string. Commas (and in pretty style line breaks
// and indentation) are placed by the writer; the caller only says what comes
// next: begin_object, key, a value, ..., end_object.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& null();
  Writer& value(bool b);
  Writer& value(std::uint64_t n);
  Writer& value(std::int64_t n);
  Writer& value(double d);
  Writer& value(std::string_view s);
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(const char* s) { return value(std::string_view(s)); }
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::uint64_t> &&
           !std::same_as<T, std::int64_t>) Writer& value(T n) {
    if constexpr (std::is_signed_v<T>)
      return value(static_cast<std::int64_t>(n));
    else
      return value(static_cast<std::uint64_t>(n));
  }
  Writer& value(float f) { return value(static_cast<double>(f)); }
  // A tree, members in their order, duplicates kept.
  Writer& value(const Value& v);
  // An absent optional is written as null.
  template <class T>
  Writer& value(const std::optional<T>& o) {
    return o ? value(*o) : null();
  }
  // A free-form JSON value: object members sorted by name (ascending bytes),
  // of duplicate names only the last.
  Writer& any(const Value& v);
  // Text that is already JSON, written as one value.
  Writer& raw(std::string_view json);

  template <class T>
  Writer& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  std::string& out() noexcept { return out_; }

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void newline_indent();

  std::string& out_;
  Style style_;
  // One entry per open container: 0 while empty, 1 once it holds something.
  std::basic_string<unsigned char> stack_;
  bool after_key_ = false;
};

// The escaped string in double quotes, appended to `out`.
void write_string(std::string& out, std::string_view s);
// The number in the writer's double form ("null" when not finite).
void write_double(std::string& out, double d);
// A 32-bit float by the same layout with its own shortest digits ("0.1" for
// 0.1f, not the digits of its double); plain up to 13 integer digits and down
// to 0.00000d.
void write_float(std::string& out, float f);
// The tree as JSON text, members in their order.
std::string to_string(const Value& v, Style style = Style::compact);
// Compact JSON text (as the writers here and the generated record writers
// make it: no spaces between tokens) in the pretty style, byte for byte as a
// Writer in Style::pretty would have written it. Strings pass unchanged.
std::string pretty_text(std::string_view compact);
inline std::string to_string(const Value& v, bool pretty) {
  return to_string(v, pretty ? Style::pretty : Style::compact);
}

}  // namespace corvanta::json
