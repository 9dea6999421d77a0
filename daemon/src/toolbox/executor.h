#pragma once
// How a toolbox entry would run (nothing in the daemon runs it): a shell
// command, or a tool of an MCP server. In JSON one object tagged by "type"
// ("bash" or "mcp", anywhere among its keys) beside the variant's fields.

#include <string>

#include "corvanta/json/fields.h"

namespace corvanta::daemon::toolbox {

struct ToolExecutor {
  enum class Kind { Bash, Mcp };
  Kind kind = Kind::Bash;
  std::string command;    // Bash
  std::string server_id;  // Mcp
  std::string tool_name;  // Mcp
  bool operator==(const ToolExecutor&) const = default;
};
ToolExecutor bash_executor(std::string command);
ToolExecutor mcp_executor(std::string server_id, std::string tool_name);

bool read_tool_executor(const json::Value& v, ToolExecutor& out, json::fields::Failure& err);
// {"type":"bash","command":...} or {"type":"mcp","server_id":...,"tool_name":...}
void write_tool_executor(std::string& out, const ToolExecutor& e);

}  // namespace corvanta::daemon::toolbox
