#include "corvanta/protocol/chat_date_time.h"

#include <algorithm>

#include "protocol/value_access.h"

namespace corvanta::protocol {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

}  // namespace

std::optional<ChatDateTime> parse_chat_date_time(std::string_view s, text::Rfc3339Error& why) {
  // the date and time part is fixed-width; the fraction runs to the zone,
  // which the date parser requires
  std::size_t zone = 19;
  if (s.size() > zone && s[zone] == '.') {
    ++zone;
    while (zone < s.size() && s[zone] >= '0' && s[zone] <= '9') ++zone;
  }
  zone = std::min(zone, s.size());
  std::string text(s.substr(0, zone));
  const std::string_view tz = s.substr(zone);
  if (ascii_iequals(tz, "UTC")) {
    text += 'Z';
  } else if (tz.size() == 5 && (tz[0] == '+' || tz[0] == '-') && all_digits(tz.substr(1))) {
    text += tz.substr(0, 3);  // +0200 as +02:00
    text += ':';
    text += tz.substr(3);
  } else {
    text += tz;
  }
  auto t = text::parse_rfc3339(text, why);
  if (!t) return std::nullopt;
  return ChatDateTime{*t};
}

std::optional<ChatDateTime> parse_chat_date_time(std::string_view text) {
  text::Rfc3339Error why{};
  return parse_chat_date_time(text, why);
}

std::string format_chat_date_time(const ChatDateTime& t) { return text::format_rfc3339(t.at); }

bool read_value(const json::Value& v, ChatDateTime& out, std::string& err) {
  if (!v.is_string()) {
    err = detail::field_invalid_type(v, "a formatted date and time string");
    return false;
  }
  text::Rfc3339Error why{};
  auto t = parse_chat_date_time(v.as_string(), why);
  if (!t) {
    err = text::to_string(why);
    return false;
  }
  out = *t;
  return true;
}

void write_value(std::string& out, const ChatDateTime& t) { detail::write_string(out, format_chat_date_time(t)); }

}  // namespace corvanta::protocol
