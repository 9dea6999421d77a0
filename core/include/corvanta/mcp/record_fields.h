#pragma once
// The field types of mcp_config.json that the generated records do not know
// by themselves: the connection state, an object tagged by "status", and the
// time of the last check.

#include <cstdint>
#include <string>

#include "corvanta/json/fields.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::mcp {

// {"status":"disconnected"}, {"status":"connecting"},
// {"status":"connected","pid":4242} or {"status":"error","message":"..."}.
struct McpConnectionStatus {
  enum class State { disconnected, connecting, connected, error };
  State state = State::disconnected;
  std::uint32_t pid = 0;  // connected only
  std::string message;    // error only
  bool operator==(const McpConnectionStatus&) const = default;
};
bool read_mcp_connection_status(const json::Value& v, McpConnectionStatus& out, json::fields::Failure& err);
void write_mcp_connection_status(std::string& out, const McpConnectionStatus& s);

// A point in time, RFC 3339 in UTC ending in Z (fraction digits only when
// there is a fraction).
using McpTime = text::Timestamp;
bool read_mcp_time(const json::Value& v, McpTime& out, json::fields::Failure& err);
void write_mcp_time(std::string& out, const McpTime& t);

}  // namespace corvanta::mcp
