// The "type"-tagged executor object of the registry file.

#include "toolbox/executor.h"

#include <fmt/format.h>

namespace corvanta::daemon::toolbox {

namespace fields = json::fields;

ToolExecutor bash_executor(std::string command) {
  ToolExecutor e;
  e.command = std::move(command);
  return e;
}

ToolExecutor mcp_executor(std::string server_id, std::string tool_name) {
  ToolExecutor e;
  e.kind = ToolExecutor::Kind::Mcp;
  e.server_id = std::move(server_id);
  e.tool_name = std::move(tool_name);
  return e;
}

bool read_tool_executor(const json::Value& v, ToolExecutor& out, fields::Failure& err) {
  if (!v.is_object()) return fields::fail_at(v, err, fields::invalid_type(v, "internally tagged enum ToolExecutor"));
  const json::Value* tag = nullptr;
  for (const auto& m : v.as_object()) {
    if (m.name != "type") continue;
    if (tag != nullptr) return fields::fail(err, fields::duplicate_field("type"), m.key_end);
    tag = &m.value;
  }
  if (tag == nullptr) return fields::fail(err, fields::missing_field("type"), v.end());
  if (!tag->is_string()) return fields::fail_at(*tag, err, fields::field_invalid_type(*tag, "variant identifier"));
  ToolExecutor e;
  std::vector<std::pair<std::string_view, std::string*>> wanted;
  if (tag->as_string() == "bash") {
    wanted = {{"command", &e.command}};
  } else if (tag->as_string() == "mcp") {
    e.kind = ToolExecutor::Kind::Mcp;
    wanted = {{"server_id", &e.server_id}, {"tool_name", &e.tool_name}};
  } else {
    return fields::fail_at(*tag, err, fmt::format("unknown variant `{}`, expected `bash` or `mcp`", tag->as_string()));
  }
  for (auto [name, slot] : wanted) {
    bool seen = false;
    for (const auto& m : v.as_object()) {
      if (m.name != name) continue;
      if (seen) return fields::fail(err, fields::duplicate_field(name), m.key_end);
      seen = true;
      if (!fields::read_string(m.value, *slot, err.text)) return fields::failed_at(m.value, err);
    }
    if (!seen) return fields::fail(err, fields::missing_field(name), v.end());
  }
  out = std::move(e);
  return true;
}

void write_tool_executor(std::string& out, const ToolExecutor& e) {
  if (e.kind == ToolExecutor::Kind::Bash) {
    out += "{\"type\":\"bash\",\"command\":";
    fields::write_string(out, e.command);
  } else {
    out += "{\"type\":\"mcp\",\"server_id\":";
    fields::write_string(out, e.server_id);
    out += ",\"tool_name\":";
    fields::write_string(out, e.tool_name);
  }
  out += '}';
}

}  // namespace corvanta::daemon::toolbox
