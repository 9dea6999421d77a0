#pragma once
// The generic JSON value tree: what the reader builds and the writer writes.
// Numbers keep their kind (unsigned, signed, floating), objects keep their
// members in text order with duplicates, and every value remembers where it
// stood in the text it was read from, so that readers walking the tree can
// report positions the way a streaming reader would.

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace corvanta::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

class Value {
 public:
  // The constructors are defined after Member: clang instantiates the
  // variant's members eagerly and needs Member complete by then.
  Value() noexcept;  // null
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  // A non-negative integer is held as u64, a negative one as i64, as the
  // reader does for integer literals.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n)
  noexcept;
  Value(double d) noexcept;
  Value(std::string s) noexcept;
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a) noexcept;
  Value(Object o) noexcept;
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_u64() const noexcept { return kind() == Kind::u64; }
  bool is_i64() const noexcept { return kind() == Kind::i64; }
  bool is_f64() const noexcept { return kind() == Kind::f64; }
  bool is_number() const noexcept { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // Typed access; the wrong kind throws std::bad_variant_access.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
  double as_f64() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Any number as a double (integers converted); the wrong kind throws.
  double to_f64() const;

  // The first member of that name, or nullptr (also when not an object).
  const Value* find(std::string_view name) const noexcept;
  // The last member of that name: the one a reader keeps when a key repeats.
  const Value* find_last(std::string_view name) const noexcept;

  // Byte offsets in the source text: `begin` of the value's first byte and
  // `end` just after its last byte. Both are 0 for values built in code.
  std::size_t begin() const noexcept { return begin_; }
  std::size_t end() const noexcept { return end_; }
  void set_span(std::size_t begin, std::size_t end) noexcept {
    begin_ = begin;
    end_ = end;
  }

  // Same content (offsets ignored, member order and duplicates significant).
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct Member {
  std::string name;
  Value value;
  std::size_t key_end = 0;  // offset just after the key's closing quote

  friend bool operator==(const Member& a, const Member& b) noexcept { return a.name == b.name && a.value == b.value; }
};

inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) noexcept : data_(b) {}
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) inline Value::Value(T n) noexcept {
  if constexpr (std::is_signed_v<T>) {
    if (n < 0) {
      data_ = static_cast<std::int64_t>(n);
      return;
    }
  }
  data_ = static_cast<std::uint64_t>(n);
}
inline Value::Value(double d) noexcept : data_(d) {}
inline Value::Value(std::string s) noexcept : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) noexcept : data_(std::move(a)) {}
inline Value::Value(Object o) noexcept : data_(std::move(o)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// The value as a free-form JSON document holds it: object members sorted by
// name in ascending byte order, of duplicate names only the last, at every
// level.
Value canonical(Value v);

}  // namespace corvanta::json
