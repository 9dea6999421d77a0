#include "corvanta/protocol/chat_message.h"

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

// Walks an object's members in their order: a known name is read at once
// (a repeat is refused), an unknown one skipped with its value; `seen` says
// which fields came.
template <std::size_t N, class Rec, class ReadMember>
bool read_members(const json::Value& v, const std::string_view (&names)[N], Rec& out, bool (&seen)[N],
                  ReadMember read_member, std::string& err) {
  for (const auto& member : v.as_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (member.name != names[i]) continue;
      if (seen[i]) {
        err = json::duplicate_field(names[i]);
        return false;
      }
      seen[i] = true;
      if (!read_member(i, member.value, out, err)) return false;
      break;
    }
  }
  return true;
}

bool read_optional_string(const json::Value& v, std::optional<std::string>& out, std::string& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  return detail::read_string(v, out.emplace(), err);
}

bool read_optional_u32(const json::Value& v, std::optional<std::uint32_t>& out, std::string& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  return detail::read_u32(v, out.emplace(), err);
}

bool read_optional_f64(const json::Value& v, std::optional<double>& out, std::string& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  return detail::read_f64(v, out.emplace(), err);
}

bool read_tool_calls(const json::Value& v, std::optional<std::vector<ToolCallInfo>>& out, std::string& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_array()) {
    err = detail::field_invalid_type(v, "a sequence");
    return false;
  }
  auto& calls = out.emplace();
  calls.resize(v.as_array().size());
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (!read_value(v.as_array()[i], calls[i], err)) return false;
  return true;
}

constexpr std::string_view tool_call_fields[] = {"id", "name", "arguments", "result", "status"};
constexpr std::string_view message_fields[] = {"id",       "session_id", "role",        "content",      "tool_calls",
                                               "created_at", "cost_usd", "token_input", "token_output", "is_partial"};

// One member of a ToolCallInfo by its index.
bool read_tool_call_member(std::size_t i, const json::Value& v, ToolCallInfo& out, std::string& err) {
  switch (i) {
    case 0: return detail::read_string(v, out.id, err);
    case 1: return detail::read_string(v, out.name, err);
    case 2: return detail::read_json(v, out.arguments, err);
    case 3: return read_optional_string(v, out.result, err);
    default: return detail::read_string(v, out.status, err);
  }
}

// One member of a ChatMessage by its index.
bool read_message_member(std::size_t i, const json::Value& v, ChatMessage& out, std::string& err) {
  switch (i) {
    case 0: return detail::read_string(v, out.id, err);
    case 1: return detail::read_string(v, out.session_id, err);
    case 2: return detail::read_string(v, out.role, err);
    case 3: return detail::read_string(v, out.content, err);
    case 4: return read_tool_calls(v, out.tool_calls, err);
    case 5: return read_value(v, out.created_at, err);
    case 6: return read_optional_f64(v, out.cost_usd, err);
    case 7: return read_optional_u32(v, out.token_input, err);
    case 8: return read_optional_u32(v, out.token_output, err);
    default: return detail::read_bool(v, out.is_partial, err);
  }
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

bool read_value(const json::Value& v, ToolCallInfo& out, std::string& err) {
  constexpr std::size_t n = std::size(tool_call_fields);
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() < n) {
      err = json::invalid_length(a.size(), "struct ToolCallInfo with 5 elements");
      return false;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!read_tool_call_member(i, a[i], out, err)) return false;
    if (a.size() > n) {
      err = json::invalid_length(a.size(), "5 elements in sequence");
      return false;
    }
    return true;
  }
  if (!v.is_object()) {
    err = detail::invalid_type(v, "struct ToolCallInfo");
    return false;
  }
  bool seen[n] = {};
  if (!read_members(v, tool_call_fields, out, seen, read_tool_call_member, err)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    if (i != 3) {
      err = json::missing_field(tool_call_fields[i]);
      return false;
    }
    out.result.reset();
  }
  return true;
}

bool read_value(const json::Value& v, ChatMessage& out, std::string& err) {
  constexpr std::size_t n = std::size(message_fields);
  if (v.is_array()) {
    // the array may stop before is_partial, which then reads as false
    const auto& a = v.as_array();
    if (a.size() < n - 1) {
      err = json::invalid_length(a.size(), "struct ChatMessage with 10 elements");
      return false;
    }
    out.is_partial = false;
    for (std::size_t i = 0; i < n && i < a.size(); ++i)
      if (!read_message_member(i, a[i], out, err)) return false;
    if (a.size() > n) {
      err = json::invalid_length(a.size(), "10 elements in sequence");
      return false;
    }
    return true;
  }
  if (!v.is_object()) {
    err = detail::invalid_type(v, "struct ChatMessage");
    return false;
  }
  bool seen[n] = {};
  if (!read_members(v, message_fields, out, seen, read_message_member, err)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    switch (i) {
      case 4: out.tool_calls.reset(); break;
      case 6: out.cost_usd.reset(); break;
      case 7: out.token_input.reset(); break;
      case 8: out.token_output.reset(); break;
      case 9: out.is_partial = false; break;
      default: err = json::missing_field(message_fields[i]); return false;
    }
  }
  return true;
}

void write_value(std::string& out, const ToolCallInfo& call) {
  out += "{\"id\":";
  detail::write_string(out, call.id);
  out += ",\"name\":";
  detail::write_string(out, call.name);
  out += ",\"arguments\":";
  detail::write_json(out, call.arguments);
  out += ",\"result\":";
  if (call.result) {
    detail::write_string(out, *call.result);
  } else {
    out += "null";
  }
  out += ",\"status\":";
  detail::write_string(out, call.status);
  out += '}';
}

void write_value(std::string& out, const ChatMessage& message) {
  out += "{\"id\":";
  detail::write_string(out, message.id);
  out += ",\"session_id\":";
  detail::write_string(out, message.session_id);
  out += ",\"role\":";
  detail::write_string(out, message.role);
  out += ",\"content\":";
  detail::write_string(out, message.content);
  out += ",\"tool_calls\":";
  if (message.tool_calls) {
    out += '[';
    for (std::size_t i = 0; i < message.tool_calls->size(); ++i) {
      if (i) out += ',';
      write_value(out, (*message.tool_calls)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  out += ",\"created_at\":";
  write_value(out, message.created_at);
  out += ",\"cost_usd\":";
  if (message.cost_usd) {
    detail::write_f64(out, *message.cost_usd);  // null when not finite
  } else {
    out += "null";
  }
  if (message.token_input) {
    out += ",\"token_input\":";
    detail::write_u32(out, *message.token_input);
  }
  if (message.token_output) {
    out += ",\"token_output\":";
    detail::write_u32(out, *message.token_output);
  }
  out += ",\"is_partial\":";
  detail::write_bool(out, message.is_partial);
  out += '}';
}

}  // namespace corvanta::protocol
