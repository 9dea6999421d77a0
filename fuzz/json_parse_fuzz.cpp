// Any text handed to the JSON reader either reads or fails with a located
// error whose text is one of the reader's own. It reads exactly when a plain
// Boost.JSON parse of the same text reads (a number too large for a double
// aside, which only this reader refuses). What reads keeps, for every value,
// the span it stood at: that slice of the text reads back to the same
// value; and the written forms, compact and pretty, read back to it too.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"

namespace {

using namespace corvanta::json;

constexpr std::string_view messages[] = {
    "EOF while parsing a value",
    "EOF while parsing a string",
    "EOF while parsing a list",
    "EOF while parsing an object",
    "expected ident",
    "expected value",
    "expected `:`",
    "expected `,` or `}`",
    "expected `,` or `]`",
    "key must be a string",
    "trailing comma",
    "trailing characters",
    "invalid escape",
    "invalid number",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
    "number out of range",
    "recursion limit exceeded",
};

bool known(std::string_view message) {
  for (std::string_view m : messages)
    if (m == message) return true;
  return false;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void check_spans(std::string_view text, const Value& v) {
  check(v.begin() < v.end() && v.end() <= text.size());
  auto slice = parse(text.substr(v.begin(), v.end() - v.begin()));
  check(slice.ok() && slice.value() == v);
  if (v.is_array()) {
    for (const Value& e : v.as_array()) check_spans(text, e);
  } else if (v.is_object()) {
    for (const Member& m : v.as_object()) {
      check(m.key_end > v.begin() && m.key_end < m.value.begin() && text[m.key_end - 1] == '"');
      check_spans(text, m.value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse(text);

  boost::json::parse_options options;
  options.max_depth = default_max_depth;
  boost::json::error_code ec;
  boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, options);

  if (!value.ok()) {
    const Error& e = value.error();
    check(e.located() && e.offset <= text.size() && known(e.message));
    check(ec.failed() || e.message == "number out of range");
    return 0;
  }
  check(!ec.failed());
  check_spans(text, value.value());
  for (Style style : {Style::compact, Style::pretty}) {
    auto again = parse(to_string(value.value(), style));
    check(again.ok() && again.value() == value.value());
  }
  return 0;
}
