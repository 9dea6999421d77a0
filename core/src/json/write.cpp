#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "corvanta/json/write.h"
#include "corvanta/text/utf8_sequence.h"

namespace corvanta::json {
namespace {

// Per byte: 0 copied as it is, else the letter after the backslash ('u' for
// the \u00xx form).
constexpr std::array<char, 256> escape_table = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  return t;
}();

void write_sorted(Writer& w, const Value& v);

// Whether none of the 8 bytes of `w` needs a look: each is printable ASCII
// other than '"' and '\\' (the bit tricks below are exact for "any byte").
constexpr bool plain_ascii(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  const bool high = (w & highs) != 0;
  const bool control = ((w - ones * 0x20) & ~w & highs) != 0;
  return !high && !control && !has_zero(w ^ (ones * '"')) && !has_zero(w ^ (ones * '\\'));
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // a long text is given its room at once, with a little over for what
  // follows it: growing by doubling held the old and the doubled buffer
  // side by side, three times the text for a 1 MB message
  if (s.size() >= 64 * 1024 && out.capacity() - out.size() < s.size() + 2) {
    out.reserve(out.size() + s.size() + s.size() / 16 + 4096);
  }
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // plain text goes eight bytes a step (Base64 of a terminal's output is
    // all plain); a step with anything else is looked at byte by byte
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!plain_ascii(w)) break;
      i += 8;
    }
    if (i == s.size()) break;
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte >= 0x80) {
      // every text written is UTF-8: a byte that starts no sequence (a file
      // name or a child's output in another encoding) becomes U+FFFD
      const std::size_t len = text::utf8_sequence_length(s, i);
      if (len > 0) {
        i += len - 1;
        continue;
      }
      out.append(s.data() + run, i - run);
      out.append(text::kReplacementCharacter);
      run = i + 1;
      continue;
    }
    char e = escape_table[byte];
    if (e == 0) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (e == 'u') {
      auto c = static_cast<unsigned char>(s[i]);
      char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(buf, 6);
    } else {
      char buf[2] = {'\\', e};
      out.append(buf, 2);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {

// Shortest digits and decimal exponent, then laid out as: integers up to
// `whole` digits with ".0", decimals, "0.000ddd" down to 10^-`small`, else
// the exponent form.
template <class F>
void write_shortest(std::string& out, F d, int whole, int small) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  int n = static_cast<int>(digits.size());
  int kk = exp + 1;  // 10^(kk-1) <= |d| < 10^kk
  int k = kk - n;
  if (k >= 0 && kk <= whole) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= whole) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -small && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

}  // namespace

void write_double(std::string& out, double d) { write_shortest(out, d, 16, 5); }
void write_float(std::string& out, float f) { write_shortest(out, f, 13, 6); }

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * stack_.size(), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (stack_.back()) out_ += ',';
  stack_.back() = 1;
  if (style_ == Style::pretty) newline_indent();
}

void Writer::open(char c) {
  before_value();
  out_ += c;
  stack_.push_back(0);
}

void Writer::close(char c) {
  bool had = !stack_.empty() && stack_.back();
  if (!stack_.empty()) stack_.pop_back();
  if (had && style_ == Style::pretty) newline_indent();
  out_ += c;
}

Writer& Writer::begin_object() {
  open('{');
  return *this;
}
Writer& Writer::end_object() {
  close('}');
  return *this;
}
Writer& Writer::begin_array() {
  open('[');
  return *this;
}
Writer& Writer::end_array() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  write_string(out_, name);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}
Writer& Writer::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::value(std::uint64_t n) {
  before_value();
  char buf[24];
  out_.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
  return *this;
}
Writer& Writer::value(std::int64_t n) {
  before_value();
  char buf[24];
  out_.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
  return *this;
}
Writer& Writer::value(double d) {
  before_value();
  write_double(out_, d);
  return *this;
}
Writer& Writer::value(std::string_view s) {
  before_value();
  write_string(out_, s);
  return *this;
}
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return null();
    case Kind::boolean: return value(v.as_bool());
    case Kind::u64: return value(v.as_u64());
    case Kind::i64: return value(v.as_i64());
    case Kind::f64: return value(v.as_f64());
    case Kind::string: return value(std::string_view(v.as_string()));
    case Kind::array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      return end_array();
    case Kind::object:
      begin_object();
      for (const Member& m : v.as_object()) {
        key(m.name);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

Writer& Writer::any(const Value& v) {
  write_sorted(*this, v);
  return *this;
}

namespace {

void write_sorted(Writer& w, const Value& v) {
  if (v.is_array()) {
    w.begin_array();
    for (const Value& e : v.as_array()) write_sorted(w, e);
    w.end_array();
    return;
  }
  if (!v.is_object()) {
    w.value(v);
    return;
  }
  const Object& o = v.as_object();
  std::vector<const Member*> order;
  order.reserve(o.size());
  for (const Member& m : o) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->name < b->name; });
  w.begin_object();
  for (std::size_t i = 0; i < order.size(); ++i) {
    // of equal names the last written wins
    if (i + 1 < order.size() && order[i + 1]->name == order[i]->name) continue;
    w.key(order[i]->name);
    write_sorted(w, order[i]->value);
  }
  w.end_object();
}

}  // namespace

std::string to_string(const Value& v, Style style) {
  std::string out;
  Writer(out, style).value(v);
  return out;
}

std::string pretty_text(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  std::size_t depth = 0;
  auto newline_indent = [&] {
    out += '\n';
    out.append(2 * depth, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    switch (c) {
      case '"': {
        // copy the string whole, escapes included
        std::size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
        out.append(in.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        out += c;
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];  // empty: no line break inside
          break;
        }
        ++depth;
        newline_indent();
        break;
      case '}':
      case ']':
        --depth;
        newline_indent();
        out += c;
        break;
      case ',':
        out += ',';
        newline_indent();
        break;
      case ':': out += ": "; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace corvanta::json
