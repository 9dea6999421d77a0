/*
 * Builds the texts of JSON errors and turns a byte offset into a line and column. describe() words
 * the value that was found and expected_names() the names that were allowed; the other functions
 * set such pieces into a full message. An Error can carry a bare offset until locate() is given
 * the text, and to_string() adds the place only once it is known.
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "corvanta/json/error.h"
#include "corvanta/json/value.h"
#include "corvanta/text/quoted.h"

namespace corvanta::json {
namespace {

// A double the way error texts show it: the shortest digits that read back
// to the same value, in plain decimal notation, with ".0" when whole.
std::string plain_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The longest fixed output, for a tiny negative value such as -5e-324, takes 327 characters, so
  // the conversion cannot run out of room and its error code is not read.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Position position(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  Position p{1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start;
  return p;
}

// A place already known is kept, so a later call with another text does not move it.
Error& Error::locate(std::string_view text) {
  if (!located() && offset != no_offset) where = position(text, offset);
  return *this;
}

std::string Error::to_string() const {
  if (!located()) return message;
  return fmt::format("{} at line {} column {}", message, where.line, where.column);
}

std::string describe(const Value& v, NullWord null_word) {
  switch (v.kind()) {
    case Kind::null: return null_word == NullWord::null ? "null" : "unit value";
    case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::u64: return fmt::format("integer `{}`", v.as_u64());
    case Kind::i64: return fmt::format("integer `{}`", v.as_i64());
    case Kind::f64: return fmt::format("floating point `{}`", plain_double(v.as_f64()));
    case Kind::string: return "string " + text::quoted(v.as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "null";
}

// Two names read as a or b, three as one of a, b, c, each name in backquotes.
std::string expected_names(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
    }
  }
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, expected_names(names));
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}
std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

}  // namespace corvanta::json
