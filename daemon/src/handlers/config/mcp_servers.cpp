// The MCP servers as the settings screen edits them: list, and edit or add
// one entry.

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "corvanta/log/log.h"
#include "corvanta/files/user_file.h"
#include "corvanta/mcp/mcp.h"
#include "corvanta/protocol/projects.h"
#include "handlers/config/config.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::config {
namespace cm = corvanta::mcp;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::config"); }

cm::SharedMcpConfig& mcp_of(DaemonState& state) {
  if (!state.mcp_config) throw std::runtime_error("the MCP configuration is not loaded");
  return *state.mcp_config;
}

const json::Value* member(const Updates& config, const std::string& key) {
  auto it = config.find(key);
  return it == config.end() ? nullptr : &it->second;
}

// The edit of an existing entry: each known key of the right type replaces
// its field; `args` and `env` keep only their string values.
void apply_edit(cm::McpServer& server, const Updates& config) {
  if (const auto* v = member(config, "name"); v != nullptr && v->is_string()) server.name = v->as_string();
  if (const auto* v = member(config, "command"); v != nullptr && v->is_string()) server.command = v->as_string();
  if (const auto* v = member(config, "args"); v != nullptr && v->is_array()) {
    server.args.clear();
    for (const auto& arg : v->as_array()) {
      if (arg.is_string()) server.args.push_back(arg.as_string());
    }
  }
  if (const auto* v = member(config, "env"); v != nullptr && v->is_object()) {
    server.env.clear();
    for (const auto& m : v->as_object()) {
      if (m.value.is_string()) server.env.insert_or_assign(m.name, m.value.as_string());
    }
  }
}

std::optional<std::string> launch_check(const cm::McpServer& server) {
  if (auto refused = cm::validate_command(server.command)) return refused;
  if (auto refused = cm::validate_args(server.args)) return refused;
  return cm::validate_env(server.env);
}

}  // namespace

WsResponse handle_get_mcp_servers(DaemonState& state) {
  protocol::McpServerListData data;
  {
    auto config = mcp_of(state).write();
    if (auto bad = cm::sync_mcp_config(*config)) return protocol::error_response(500, *bad, true);
    for (const auto& s : config->servers) {
      protocol::McpServerInfo info;
      info.id = s.id;
      info.name = s.name;
      info.command = s.command;
      info.args = s.args;
      info.env = s.env;
      info.enabled = true;
      data.servers.push_back(std::move(info));
    }
  }
  return WsResponse{{protocol::ResponseKind::McpServerList, std::move(data)}};
}

WsResponse handle_update_mcp_server(DaemonState& state, const std::string& server_id, const Updates& config) {
  auto locked = mcp_of(state).write();
  if (auto bad = cm::sync_mcp_config(*locked)) return protocol::error_response(500, *bad, true);
  // the change is made to a copy, taken in only once it is on disk
  std::vector<cm::McpServer> servers = locked->servers;
  auto it = std::find_if(servers.begin(), servers.end(), [&](const cm::McpServer& s) { return s.id == server_id; });
  // The entry is built aside and checked before it replaces anything: the
  // model CLI starts what is stored here.
  cm::McpServer server;
  if (it != servers.end()) {
    server = *it;
    apply_edit(server, config);
  } else {
    // a new entry takes its name and command only; it starts without
    // arguments and environment
    const auto* name = member(config, "name");
    const auto* command = member(config, "command");
    server = cm::new_mcp_server(server_id, name != nullptr && name->is_string() ? name->as_string() : server_id,
                                command != nullptr && command->is_string() ? command->as_string() : "npx");
  }
  if (auto refused = launch_check(server)) return protocol::error_response(400, *refused, true);
  if (it != servers.end()) {
    *it = std::move(server);
  } else {
    servers.push_back(std::move(server));
  }

  try {
    cm::save_mcp_config(servers);
  } catch (const std::exception& e) {
    const std::string failure = fmt::format("Failed to save MCP config: {}", e.what());
    lg().warn("{}", failure);
    return protocol::error_response(500, failure, true);
  }
  locked->servers = std::move(servers);
  lg().info("MCP server {} updated", server_id);
  std::string done = fmt::format("MCP server {} updated", server_id);
  // the model CLI's settings follow the saved configuration; a settings
  // file of its that does not read is left as it is, and said
  try {
    cm::sync_claude_settings(locked->servers);
  } catch (const std::exception& e) {
    lg().warn("Failed to sync MCP config to Claude settings: {}", e.what());
    done += fmt::format("; the model CLI's settings were not updated: {}", e.what());
  }
  return protocol::ok_response(std::move(done));
}

}  // namespace corvanta::daemon::handlers::config
