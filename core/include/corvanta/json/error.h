#pragma once
// Errors of the JSON layer: one message text, where it was found, and the
// texts that every reader of the system builds its messages from.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvanta::json {

class Value;

inline constexpr std::size_t no_offset = static_cast<std::size_t>(-1);

struct Position {
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // bytes of that line read so far
  friend bool operator==(const Position&, const Position&) = default;
};

// Line and column after `offset` bytes of `text` have been read (an offset
// past the end counts as the end).
Position position(std::string_view text, std::size_t offset);

struct Error {
  Error() = default;
  Error(std::string message, std::size_t offset = no_offset, Position where = {})
      : message(std::move(message)), offset(offset), where(where) {}

  std::string message;
  std::size_t offset = no_offset;  // byte offset where it was found, if known
  Position where;                  // line 0 until located

  bool located() const noexcept { return where.line != 0; }
  // Sets the line and column from the offset, when it is known and they are
  // not set yet; returns *this.
  Error& locate(std::string_view text);
  // The message, followed by " at line L column C" once located.
  std::string to_string() const;
};

// What the record readers throw; try_read() turns it back into an Error.
class ReadError : public std::runtime_error {
 public:
  explicit ReadError(std::string message, std::size_t offset = no_offset)
      : std::runtime_error(message), error_{std::move(message), offset, {}} {}
  explicit ReadError(Error e) : std::runtime_error(e.message), error_(std::move(e)) {}
  const Error& error() const noexcept { return error_; }

 private:
  Error error_;
};

// A value or the error that stopped its making.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Runs a reader that throws ReadError and returns its result or its error.
template <class F>
auto try_read(F&& read) -> Result<decltype(read())> {
  try {
    return read();
  } catch (const ReadError& e) {
    return e.error();
  }
}

// How a value is named in "invalid type" and "invalid value" texts:
// "integer `5`", "floating point `1.5`", "string \"x\"", "boolean `true`",
// "null", "sequence", "map". Field readers name a null "unit value".
enum class NullWord : unsigned char { null, unit_value };
std::string describe(const Value& v, NullWord null_word = NullWord::null);

// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
std::string expected_names(std::span<const std::string_view> names);
inline std::string expected_names(std::initializer_list<std::string_view> names) {
  return expected_names(std::span<const std::string_view>(names.begin(), names.size()));
}

// The message templates.
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `x`, expected ..." ("..., there are no variants" when empty).
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);

}  // namespace corvanta::json
