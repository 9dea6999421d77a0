// The connection state and the check time of mcp_config.json.

#include "corvanta/mcp/record_fields.h"

#include <fmt/format.h>

#include <array>

namespace corvanta::mcp {

namespace fields = json::fields;

namespace {

// The position in this array is the numeric value of McpConnectionStatus::State, in both reading
// and writing. The order must follow the enum: "connected" at index 2 is cast straight to the
// state.
constexpr std::array<std::string_view, 4> kStates = {"disconnected", "connecting", "connected", "error"};

// Spelled out by hand for the error message, so a change to kStates has to be repeated here.
std::string expected_states() { return "one of `disconnected`, `connecting`, `connected`, `error`"; }

}  // namespace

// Collects the known members first and judges them afterwards, so "status" may come after "pid" or
// "message". On failure err is filled and out keeps its old value, because the result is built in
// a local and moved at the end.
bool read_mcp_connection_status(const json::Value& v, McpConnectionStatus& out, fields::Failure& err) {
  if (!v.is_object())
    return fields::fail_at(v, err, fields::invalid_type(v, "internally tagged enum McpConnectionStatus"));
  const json::Value* tag = nullptr;
  const json::Value* pid = nullptr;
  const json::Value* message = nullptr;
  for (const auto& m : v.as_object()) {
    const json::Value** slot = m.name == "status"    ? &tag
                               : m.name == "pid"     ? &pid
                               : m.name == "message" ? &message
                                                     : nullptr;
    // Unknown members are skipped, while a second "status", "pid" or "message" fails even if the
    // state would not use it.
    if (slot == nullptr) continue;
    if (*slot != nullptr) return fields::fail(err, fields::duplicate_field(m.name), m.key_end);
    *slot = &m.value;
  }
  if (tag == nullptr) return fields::fail(err, fields::missing_field("status"), v.end());
  if (!tag->is_string()) return fields::fail_at(*tag, err, fields::field_invalid_type(*tag, "variant identifier"));
  std::size_t i = 0;
  while (i < kStates.size() && kStates[i] != tag->as_string()) ++i;
  if (i == kStates.size()) {
    return fields::fail_at(*tag, err,
                           fmt::format("unknown variant `{}`, expected {}", tag->as_string(), expected_states()));
  }
  McpConnectionStatus s;
  s.state = static_cast<McpConnectionStatus::State>(i);
  // Only the member belonging to the state is required and read. {"status":"connecting","pid":"x"}
  // is accepted and its pid ignored; with "connected" the same pid is checked as a u32.
  if (s.state == McpConnectionStatus::State::connected) {
    if (pid == nullptr) return fields::fail(err, fields::missing_field("pid"), v.end());
    if (!fields::read_u32(*pid, s.pid, err.text)) return fields::failed_at(*pid, err);
  } else if (s.state == McpConnectionStatus::State::error) {
    if (message == nullptr) return fields::fail(err, fields::missing_field("message"), v.end());
    if (!fields::read_string(*message, s.message, err.text)) return fields::failed_at(*message, err);
  }
  out = std::move(s);
  return true;
}

// Writes just the member the reader demands for the state, such as
// {"status":"connected","pid":42}; a leftover pid or message in another state is dropped.
void write_mcp_connection_status(std::string& out, const McpConnectionStatus& s) {
  out += "{\"status\":";
  fields::write_string(out, kStates[static_cast<std::size_t>(s.state)]);
  if (s.state == McpConnectionStatus::State::connected) {
    out += ",\"pid\":";
    fields::write_u32(out, s.pid);
  } else if (s.state == McpConnectionStatus::State::error) {
    out += ",\"message\":";
    fields::write_string(out, s.message);
  }
  out += '}';
}

bool read_mcp_time(const json::Value& v, McpTime& out, fields::Failure& err) {
  if (!v.is_string())
    return fields::fail_at(v, err, fields::field_invalid_type(v, "an RFC 3339 formatted date and time string"));
  auto t = text::parse_rfc3339(v.as_string());
  if (!t) {
    // A string that is no valid time is reported as an invalid value, unlike the invalid type
    // above.
    return fields::fail_at(v, err, json::invalid_value(json::describe(v), "an RFC 3339 formatted date and time string"));
  }
  out = *t;
  return true;
}

void write_mcp_time(std::string& out, const McpTime& t) { fields::write_string(out, text::format_rfc3339(t)); }

}  // namespace corvanta::mcp
