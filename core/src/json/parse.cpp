// The JSON reader: Boost.JSON's basic_parser validates the text and calls the
// handler below, which builds the value tree. The parser reports neither
// offsets nor the kind of a syntax error, so the handler keeps a cursor (the
// offset just after the last token) and locates each token from it; on a
// syntax error the text after the cursor is looked at once more to name the
// problem the way the rest of the system words it.

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>
#include <span>

#include "corvanta/json/parse.h"

namespace corvanta::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class Last : unsigned char { none, open, key, value };

// A value read but not placed in its container yet. Scalars wait here as
// plain data and become a Value once, in place, when their container closes;
// strings point into the text, or into `unescaped` when they had escapes.
// An array or object waits in `built`, at index `bits`.
struct Pending {
  std::uint64_t bits;  // the bool, u64, i64 or double; a string's offset; an index into `built`
  std::size_t size;    // a string's length
  std::size_t begin;
  std::size_t end;
  Kind kind;
  bool unescaped;  // the string lies in `unescaped`, not in the text
};

struct PendingKey {
  std::size_t offset;
  std::size_t size;
  std::size_t end;
  bool unescaped;
};

struct Handler {
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  struct Frame {
    std::size_t begin;
    bool object;
  };

  // The working stacks, kept per thread from one document to the next: the
  // allocator's slow paths, not the parse, dominate otherwise once the heap
  // is fragmented by the trees that documents leave behind.
  struct Stacks {
    std::vector<Pending> values;
    std::vector<PendingKey> keys;
    std::vector<Frame> frames;
    // Arrays and objects closed but not yet placed in their own container,
    // in the order they closed.
    std::vector<Value> built;
    // The unescaped texts of strings and keys that had escapes, one after
    // the other.
    std::string unescaped;

    void clear() {
      // what a huge document grew is given back rather than kept for good
      constexpr std::size_t keep = std::size_t{1} << 20;
      auto reset = [&](auto& v, std::size_t bytes) {
        if (bytes > keep)
          std::remove_reference_t<decltype(v)>().swap(v);
        else
          v.clear();
      };
      reset(values, values.capacity() * sizeof(Pending));
      reset(keys, keys.capacity() * sizeof(PendingKey));
      reset(frames, frames.capacity() * sizeof(Frame));
      reset(built, built.capacity() * sizeof(Value));
      reset(unescaped, unescaped.capacity());
    }
  };
  // Leaves the stacks empty for the next document, however this one ends.
  struct StacksLease {
    Stacks& s;
    explicit StacksLease(Stacks& stacks) : s(stacks) { s.clear(); }
    ~StacksLease() { s.clear(); }
  };

  std::string_view text;
  std::size_t cursor = 0;
  Last last = Last::none;
  StacksLease lease;
  std::vector<Pending>& values;
  std::vector<PendingKey>& keys;
  std::vector<Frame>& frames;
  std::vector<Value>& built;
  std::string& unescaped;
  // a string whose parts are arriving starts there in `unescaped`
  std::size_t part_start = no_offset;
  // An error found by the handler itself (a number out of range, nesting
  // too deep).
  std::string own_error;
  std::size_t own_error_offset = 0;
  // Arrays and objects nest at most this deep outside skipped values.
  std::size_t max_depth = default_max_depth;
  // Members of the top-level object whose key is not listed here are
  // checked for syntax only, at any depth, and held as null; without a
  // list every member is built.
  std::span<const std::string_view> kept_keys;
  bool skip_keys = false;
  // The next value is a skipped member's.
  bool skip_next = false;
  // Inside a skipped value: whether each open level is an object, innermost
  // last (a bit per level, so even millions of levels cost little).
  std::vector<bool> skipped;
  std::size_t skip_begin = 0;

  Handler(std::string_view t, Stacks& stacks)
      : text(t),
        lease(stacks),
        values(stacks.values),
        keys(stacks.keys),
        frames(stacks.frames),
        built(stacks.built),
        unescaped(stacks.unescaped) {}

  // The first byte of the next token: white space and one separator skipped.
  std::size_t next_token() const {
    std::size_t i = cursor;
    while (i < text.size() && is_ws(text[i])) ++i;
    if (i < text.size() && (text[i] == ',' || text[i] == ':')) {
      ++i;
      while (i < text.size() && is_ws(text[i])) ++i;
    }
    return i;
  }

  bool in_text(std::string_view s) const {
    return s.data() >= text.data() && s.data() + s.size() <= text.data() + text.size();
  }

  // Offset just after the closing quote of the string that opens at `quote`.
  std::size_t string_end(std::size_t quote) const {
    std::size_t i = quote + 1;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    return i + 1;
  }

  // Locates the string token just delivered and says where its unescaped
  // text lies: a slice of the text when it had no escapes, else of
  // `unescaped`.
  void take_string(std::string_view s, std::size_t n, std::size_t& begin, std::size_t& end, std::size_t& offset,
                   bool& in_unescaped) {
    begin = next_token();
    if (part_start == no_offset && s.size() == n && in_text(s)) {
      offset = static_cast<std::size_t>(s.data() - text.data());
      end = offset + s.size() + 1;
      in_unescaped = false;
      return;
    }
    offset = part_start == no_offset ? unescaped.size() : part_start;
    unescaped.append(s.data(), s.size());
    part_start = no_offset;
    end = string_end(begin);
    in_unescaped = true;
  }

  void append_part(boost::json::string_view s) {
    if (part_start == no_offset) part_start = unescaped.size();
    unescaped.append(s.data(), s.size());
  }

  std::string_view chars(std::size_t offset, std::size_t size, bool in_unescaped) const {
    return in_unescaped ? std::string_view(unescaped).substr(offset, size) : text.substr(offset, size);
  }

  void push(Pending p) {
    skip_next = false;
    if (skipped.empty()) values.push_back(p);
    cursor = p.end;
    last = Last::value;
  }

  void push_scalar(Kind kind, std::uint64_t bits, std::size_t begin, std::size_t end) {
    push(Pending{bits, 0, begin, end, kind, false});
  }

  void push_double(double d, std::size_t begin, std::size_t end) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    push_scalar(Kind::f64, bits, begin, end);
  }

  // The value a pending entry stands for; an array or object is moved out
  // of `built`.
  Value contents(const Pending& p) {
    switch (p.kind) {
      case Kind::null: return Value();
      case Kind::boolean: return Value(p.bits != 0);
      case Kind::u64: return Value(p.bits);
      case Kind::i64: return Value(static_cast<std::int64_t>(p.bits));
      case Kind::f64: {
        double d;
        std::memcpy(&d, &p.bits, sizeof d);
        return Value(d);
      }
      case Kind::string: return Value(chars(p.bits, p.size, p.unescaped));
      case Kind::array:
      case Kind::object: break;
    }
    return std::move(built[p.bits]);
  }

  Value make(const Pending& p) {
    Value v = contents(p);
    v.set_span(p.begin, p.end);
    return v;
  }

  // Builds values straight into their container's storage.
  struct MakeValue {
    Handler* h;
    const Pending* p;
    operator Value() const { return h->make(*p); }
  };
  struct MakeMember {
    Handler* h;
    const PendingKey* k;
    const Pending* p;
    operator Member() const {
      return Member{std::string(h->chars(k->offset, k->size, k->unescaped)), h->make(*p), k->end};
    }
  };

  std::size_t number_end(std::size_t begin, std::string_view s) const {
    if (in_text(s) && !s.empty()) return static_cast<std::size_t>(s.data() - text.data()) + s.size();
    std::size_t i = begin;
    while (i < text.size() && std::strchr("+-.eE0123456789", text[i]) != nullptr && text[i] != '\0') ++i;
    return i;
  }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool open(bool object, boost::json::error_code& ec) {
    std::size_t begin = next_token();
    if (skip_next || !skipped.empty()) {
      if (skipped.empty()) skip_begin = begin;
      skip_next = false;
      skipped.push_back(object);
    } else if (frames.size() >= max_depth) {
      own_error = "recursion limit exceeded";
      own_error_offset = begin + 1;
      ec = boost::json::error::too_deep;
      return false;
    } else {
      frames.push_back({begin, object});
    }
    cursor = begin + 1;
    last = Last::open;
    return true;
  }
  // Closes a level of a skipped value; the outermost becomes one null.
  void close_skipped() {
    skipped.pop_back();
    std::size_t end = close();
    if (skipped.empty()) {
      values.push_back(Pending{0, 0, skip_begin, end, Kind::null, false});
      // what the skipped strings unescaped is of no further use
    }
    cursor = end;
    last = Last::value;
  }
  bool on_object_begin(boost::json::error_code& ec) { return open(true, ec); }
  bool on_array_begin(boost::json::error_code& ec) { return open(false, ec); }

  std::size_t close() {
    std::size_t i = cursor;
    while (i < text.size() && is_ws(text[i])) ++i;
    return i + 1;
  }

  // Where the containers among the last n values start in `built`: they are
  // its last entries, in order.
  std::size_t first_built(std::size_t v0) const {
    for (std::size_t i = v0; i < values.size(); ++i)
      if (values[i].kind == Kind::array || values[i].kind == Kind::object) return values[i].bits;
    return built.size();
  }

  // Replaces the last n values by the container just built from them.
  void finish(Value container, Kind kind, std::size_t v0, std::size_t b0) {
    built.resize(b0);
    values.resize(v0);
    std::size_t begin = frames.back().begin;
    frames.pop_back();
    built.push_back(std::move(container));
    push(Pending{built.size() - 1, 0, begin, close(), kind, false});
  }

  bool on_object_end(std::size_t n, boost::json::error_code&) {
    if (!skipped.empty()) {
      close_skipped();
      return true;
    }
    std::size_t v0 = values.size() - n, k0 = keys.size() - n;
    std::size_t b0 = first_built(v0);
    Object members;
    members.reserve(n);
    for (std::size_t i = 0; i < n; ++i) members.emplace_back(MakeMember{this, &keys[k0 + i], &values[v0 + i]});
    keys.resize(k0);
    finish(Value(std::move(members)), Kind::object, v0, b0);
    return true;
  }

  bool on_array_end(std::size_t n, boost::json::error_code&) {
    if (!skipped.empty()) {
      close_skipped();
      return true;
    }
    std::size_t v0 = values.size() - n;
    std::size_t b0 = first_built(v0);
    Array items;
    items.reserve(n);
    for (std::size_t i = v0; i < values.size(); ++i) items.emplace_back(MakeValue{this, &values[i]});
    finish(Value(std::move(items)), Kind::array, v0, b0);
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    append_part(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t n, boost::json::error_code&) {
    std::size_t begin, end, offset;
    bool in_unescaped;
    take_string(std::string_view(s.data(), s.size()), n, begin, end, offset, in_unescaped);
    if (skipped.empty()) {
      keys.push_back({offset, n, end, in_unescaped});
      if (skip_keys && frames.size() == 1) {
        const std::string_view key = chars(offset, n, in_unescaped);
        skip_next = std::find(kept_keys.begin(), kept_keys.end(), key) == kept_keys.end();
      }
    } else if (in_unescaped) {
      unescaped.resize(offset);
    }
    cursor = end;
    last = Last::key;
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    append_part(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t n, boost::json::error_code&) {
    std::size_t begin, end, offset;
    bool in_unescaped;
    take_string(std::string_view(s.data(), s.size()), n, begin, end, offset, in_unescaped);
    if (!skipped.empty() && in_unescaped) unescaped.resize(offset);
    push(Pending{offset, n, begin, end, Kind::string, in_unescaped});
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::json::error_code&) {
    std::size_t begin = next_token();
    std::size_t end = number_end(begin, std::string_view(s.data(), s.size()));
    if (text[begin] != '-') {
      push_scalar(Kind::u64, static_cast<std::uint64_t>(i), begin, end);
    } else if (i == 0) {
      // -0 has no signed integer of its own: it is the double -0.0
      push_double(-0.0, begin, end);
    } else {
      push_scalar(Kind::i64, static_cast<std::uint64_t>(i), begin, end);
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::json::error_code&) {
    std::size_t begin = next_token();
    push_scalar(Kind::u64, u, begin, number_end(begin, std::string_view(s.data(), s.size())));
    return true;
  }
  bool on_double(double, boost::json::string_view s, boost::json::error_code& ec) {
    std::size_t begin = next_token();
    std::size_t end = number_end(begin, std::string_view(s.data(), s.size()));
    // the parser's own conversion may be one unit off in the last place:
    // convert the literal again, exactly
    std::string_view lit = text.substr(begin, end - begin);
    double d = 0;
    auto [ptr, err] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (err == std::errc::result_out_of_range || ptr != lit.data() + lit.size()) {
      std::string z(lit);
      d = std::strtod(z.c_str(), nullptr);
    }
    if (!std::isfinite(d)) {
      own_error = "number out of range";
      own_error_offset = end;
      ec = boost::json::error::exception;
      return false;
    }
    push_double(d, begin, end);
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    std::size_t begin = next_token();
    push_scalar(Kind::boolean, b ? 1 : 0, begin, begin + (b ? 4 : 5));
    return true;
  }
  bool on_null(boost::json::error_code&) {
    std::size_t begin = next_token();
    push_scalar(Kind::null, 0, begin, begin + 4);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
};

struct Found {
  const char* message;
  std::size_t offset;  // bytes read when found
};

class Explainer {
 public:
  explicit Explainer(std::string_view text) : t_(text) {}

  std::size_t skip_ws(std::size_t i) const {
    while (i < t_.size() && is_ws(t_[i])) ++i;
    return i;
  }

  Found value(std::size_t q) const {
    if (q >= t_.size()) return eof("EOF while parsing a value");
    char c = t_[q];
    if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      for (std::size_t i = 0; i < word.size(); ++i) {
        if (q + i >= t_.size()) return eof("EOF while parsing a value");
        if (t_[q + i] != word[i]) return {"expected ident", q + i + 1};
      }
      return {"trailing characters", q + word.size() + 1};
    }
    if (c == '"') return string(q);
    if (c == '-' || (c >= '0' && c <= '9')) return number(q);
    return {"expected value", q + 1};
  }

  Found string(std::size_t q) const {
    std::size_t i = q + 1;
    while (true) {
      if (i >= t_.size()) return eof("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(t_[i]);
      if (c == '"') return {"invalid unicode code point", i + 1};
      if (c < 0x20) return {"control character (\\u0000-\\u001F) found while parsing a string", i + 1};
      if (c == '\\') {
        if (i + 1 >= t_.size()) return eof("EOF while parsing a string");
        char e = t_[i + 1];
        if (e == 'u') {
          unsigned cp = 0;
          if (auto bad = hex4(i + 2, cp)) return *bad;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return {"lone leading surrogate in hex escape", i + 6};
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 6 >= t_.size()) return eof("EOF while parsing a string");
            if (t_[i + 6] != '\\' || i + 7 >= t_.size() || t_[i + 7] != 'u')
              return {"unexpected end of hex escape", i + 7};
            unsigned low = 0;
            if (auto bad = hex4(i + 8, low)) return *bad;
            if (low < 0xDC00 || low > 0xDFFF) return {"lone leading surrogate in hex escape", i + 12};
            i += 12;
          } else {
            i += 6;
          }
          continue;
        }
        if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') return {"invalid escape", i + 2};
        i += 2;
        continue;
      }
      if (c >= 0x80) {
        std::size_t n = utf8_length(i);
        if (n == 0) return {"invalid unicode code point", i + 1};
        i += n;
        continue;
      }
      ++i;
    }
  }

  Found number(std::size_t q) const {
    std::size_t i = q;
    if (t_[i] == '-') {
      ++i;
      if (i >= t_.size()) return eof("EOF while parsing a value");
      if (!digit(i)) return {"invalid number", i + 1};
    }
    if (t_[i] == '0') {
      ++i;
      if (i < t_.size() && digit(i)) return {"invalid number", i + 1};
    } else {
      while (i < t_.size() && digit(i)) ++i;
    }
    if (i < t_.size() && t_[i] == '.') {
      ++i;
      if (i >= t_.size()) return eof("EOF while parsing a value");
      if (!digit(i)) return {"invalid number", i + 1};
      while (i < t_.size() && digit(i)) ++i;
    }
    if (i < t_.size() && (t_[i] == 'e' || t_[i] == 'E')) {
      ++i;
      if (i < t_.size() && (t_[i] == '+' || t_[i] == '-')) ++i;
      if (i >= t_.size()) return eof("EOF while parsing a value");
      if (!digit(i)) return {"invalid number", i + 1};
      while (i < t_.size() && digit(i)) ++i;
    }
    return {"number out of range", i};
  }

  // A digit straight after a number that is a lone 0 (01, -01): the number
  // is malformed, not followed by a second token.
  bool leading_zero(std::size_t q) const {
    return q < t_.size() && t_[q] >= '0' && t_[q] <= '9' && q > 0 && t_[q - 1] == '0' &&
           (q == 1 || t_[q - 2] < '0' || t_[q - 2] > '9') && (q < 2 || t_[q - 2] != '.');
  }

  // After a value at the top level.
  Found after_document(std::size_t cursor) const {
    std::size_t q = skip_ws(cursor);
    if (q == cursor && leading_zero(q)) return {"invalid number", q + 1};
    return {"trailing characters", q + 1};
  }

  // After a value or an opening bracket inside a container.
  Found in_container(bool object, Last last, std::size_t cursor) const {
    std::size_t q = skip_ws(cursor);
    if (last == Last::value && q == cursor && leading_zero(q)) return {"invalid number", q + 1};
    const char* eof_text = object ? "EOF while parsing an object" : "EOF while parsing a list";
    if (object && last == Last::key) {
      if (q >= t_.size()) return eof(eof_text);
      if (t_[q] != ':') return {"expected `:`", q + 1};
      return value(skip_ws(q + 1));
    }
    if (last == Last::open) {
      if (q >= t_.size()) return eof(eof_text);
      if (!object) return value(q);
      if (t_[q] != '"') return {"key must be a string", q + 1};
      return string(q);
    }
    if (q >= t_.size()) return eof(eof_text);
    if (t_[q] != ',') return {object ? "expected `,` or `}`" : "expected `,` or `]`", q + 1};
    std::size_t q2 = skip_ws(q + 1);
    if (q2 >= t_.size()) return eof("EOF while parsing a value");
    if (t_[q2] == (object ? '}' : ']')) return {"trailing comma", q2 + 1};
    if (!object) return value(q2);
    if (t_[q2] != '"') return {"key must be a string", q2 + 1};
    return string(q2);
  }

 private:
  Found eof(const char* message) const { return {message, t_.size()}; }
  bool digit(std::size_t i) const { return t_[i] >= '0' && t_[i] <= '9'; }

  std::optional<Found> hex4(std::size_t at, unsigned& cp) const {
    for (std::size_t k = 0; k < 4; ++k) {
      if (at + k >= t_.size()) return eof("EOF while parsing a string");
      char h = t_[at + k];
      unsigned d;
      if (h >= '0' && h <= '9')
        d = static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        d = static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        d = static_cast<unsigned>(h - 'A' + 10);
      else
        return Found{"invalid escape", at + k + 1};
      cp = cp * 16 + d;
    }
    return std::nullopt;
  }

  // Length of the valid UTF-8 sequence at i, or 0.
  std::size_t utf8_length(std::size_t i) const {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(t_[k]); };
    unsigned char c = b(i);
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > t_.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
      if ((b(i + k) & 0xC0) != 0x80) return 0;
    unsigned c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return n;
  }

  std::string_view t_;
};

Error located(std::string_view text, std::string message, std::size_t offset) {
  Error e{std::move(message), offset, {}};
  e.locate(text);
  return e;
}

}  // namespace

namespace {

Result<Value> parse_with(std::string_view text, std::size_t max_depth, const std::string_view* kept,
                         std::size_t kept_count) {
  boost::json::parse_options opt;
  // The handler counts the levels of built values itself, so that skipped
  // values may nest deeper. The parser recurses on the call stack, a few
  // hundred bytes a level (more under the sanitizers): its own bound keeps
  // any text, skipped or not, from overflowing a thread's stack.
  opt.max_depth = std::max(max_depth, stack_safe_depth);
  thread_local Handler::Stacks stacks;
  boost::json::basic_parser<Handler> p(opt, text, stacks);
  Handler& h = p.handler();
  h.max_depth = max_depth;
  if (kept != nullptr) {
    h.kept_keys = std::span<const std::string_view>(kept, kept_count);
    h.skip_keys = true;
  }
  boost::json::error_code ec;
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec) {
    // the parser stops after the document; anything but white space after
    // it is an error of its own
    Explainer x(text);
    if (x.skip_ws(n) < text.size()) {
      Found f = x.after_document(n);
      return located(text, f.message, f.offset);
    }
    return h.make(h.values.back());
  }
  if (!h.own_error.empty()) return located(text, h.own_error, h.own_error_offset);
  if (ec == boost::json::error::too_deep) return located(text, "recursion limit exceeded", h.next_token() + 1);
  Explainer x(text);
  Found f{nullptr, 0};
  if (!h.skipped.empty()) {
    f = x.in_container(h.skipped.back(), h.last, h.cursor);
  } else if (h.frames.empty()) {
    if (h.last == Last::none)
      f = x.value(x.skip_ws(0));
    else
      f = x.after_document(h.cursor);
  } else {
    f = x.in_container(h.frames.back().object, h.last, h.cursor);
  }
  if (f.message == nullptr) return located(text, ec.message(), n);
  return located(text, f.message, f.offset);
}

}  // namespace

Result<Value> parse(std::string_view text, std::size_t max_depth) { return parse_with(text, max_depth, nullptr, 0); }

Result<Value> parse_skipping(std::string_view text, std::size_t max_depth, std::span<const std::string_view> kept_keys) {
  return parse_with(text, max_depth, kept_keys.data(), kept_keys.size());
}

}  // namespace corvanta::json
