// The MCP request handlers and the catalogue.

#include "handlers/mcp/mcp.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "corvanta/files/user_file.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/log/log.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::mcp {
namespace cm = corvanta::mcp;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::mcp"); }

cm::SharedMcpConfig& config_of(DaemonState& state) {
  if (!state.mcp_config) throw std::runtime_error("the MCP configuration is not loaded");
  return *state.mcp_config;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool names_a_secret(std::string_view name) {
  return contains(name, "KEY") || contains(name, "SECRET") || contains(name, "TOKEN");
}

protocol::McpCatalogListing listing(const cm::McpServer& s, bool with_fields) {
  protocol::McpCatalogListing l;
  l.id = s.id;
  l.name = s.name;
  l.description = fmt::format("MCP server: {}", s.name);
  l.category = "development";
  l.transport = "stdio";
  l.install_count = 0;
  l.featured = false;
  if (with_fields) {
    for (const auto& [name, value] : s.env) {
      protocol::McpConfigFieldInfo f;
      f.name = name;
      f.label = name;
      f.field_type = names_a_secret(name) ? "secret" : "string";
      f.required = false;
      l.config_fields.push_back(std::move(f));
    }
  }
  return l;
}

std::vector<protocol::McpToolEntry> tool_entries(const cm::McpServer& s) {
  std::vector<protocol::McpToolEntry> out;
  for (const auto& tool : s.permissions.allowed_tools) {
    out.push_back(protocol::McpToolEntry{tool, fmt::format("Tool from {}", s.name), s.id, s.name, 0, std::nullopt});
  }
  return out;
}

const char* status_text(const cm::McpConnectionStatus& s) {
  switch (s.state) {
    case cm::McpConnectionStatus::State::disconnected: return "disconnected";
    case cm::McpConnectionStatus::State::connecting: return "connecting";
    case cm::McpConnectionStatus::State::connected: return "connected";
    case cm::McpConnectionStatus::State::error: return "error";
  }
  return "disconnected";
}

WsResponse launch_refused(const std::string& message) {
  return protocol::error_response(400, fmt::format("Server validation failed: {}", message), true);
}

// Saves the changed servers and follows them in the model CLI's settings;
// the failure's answer when the save failed, the daemon's copy then read
// back from the file, which still holds the servers before the change.
std::optional<WsResponse> save_and_sync(cm::McpConfigState& config, const std::vector<cm::McpServer>& removed) {
  try {
    cm::save_mcp_config(config);
  } catch (const std::exception& e) {
    const std::string failure = fmt::format("Failed to save MCP config: {}", e.what());
    lg().warn("{}", failure);
    cm::mcp_config_file().forget();
    if (auto bad = cm::sync_mcp_config(config)) lg().warn("{}", *bad);
    return protocol::error_response(500, failure, true);
  }
  try {
    cm::sync_claude_settings(config.servers, removed);
  } catch (const std::exception& e) {
    lg().warn("Failed to sync MCP config to Claude settings: {}", e.what());
  }
  return std::nullopt;
}

void publish(DaemonState& state, protocol::WsEvent event) {
  if (state.event_bus) state.event_bus->publish(std::move(event));
}

}  // namespace

std::string name_from_listing_id(std::string_view listing_id) {
  std::string spaced(listing_id);
  for (char& c : spaced) {
    if (c == '-') c = ' ';
  }
  std::string out;
  for (std::string_view word : text::split_unicode_whitespace(spaced)) {
    if (!out.empty()) out += ' ';
    std::size_t first = 1;
    while (first < word.size() && (static_cast<unsigned char>(word[first]) & 0xC0) == 0x80) ++first;
    out += text::to_upper(word.substr(0, first));
    out += word.substr(first);
  }
  return out;
}

std::string project_scoped_id(std::string_view listing_id, std::string_view project_id) {
  std::size_t n = std::min<std::size_t>(8, project_id.size());
  // never cut a character in two
  while (n > 0 && n < project_id.size() && (static_cast<unsigned char>(project_id[n]) & 0xC0) == 0x80) --n;
  return fmt::format("{}@{}", listing_id, project_id.substr(0, n));
}

protocol::McpServerInstance server_instance(const cm::McpServer& s) {
  protocol::McpServerInstance i;
  i.id = s.id;
  i.listing_id = s.id;
  i.name = s.name;
  i.status = status_text(s.connection_status);
  i.config = s.env;
  if (s.last_check) {
    const std::string when = text::format_rfc3339(*s.last_check, {.offset = text::Rfc3339Style::Offset::plus_zero});
    i.installed_at = when;
    i.last_connected = when;
  }
  i.tools = tool_entries(s);
  if (s.connection_status.state == cm::McpConnectionStatus::State::error) {
    i.error_log.push_back(s.connection_status.message);
  }
  i.project_id = s.project_id;
  // one the daemon set up at its first start and nobody has changed since:
  // the same command line as its default
  for (const cm::McpServer& d : cm::default_mcp_servers())
    if (d.id == s.id && d.command == s.command && d.args == s.args && !s.project_id) i.built_in = true;
  return i;
}

WsResponse handle_mcp_get_catalog(DaemonState& state) {
  protocol::McpCatalogData data;
  {
    auto config = config_of(state).write();
    if (auto bad = cm::sync_mcp_config(*config)) return protocol::error_response(500, *bad, true);
    for (const auto& s : config->servers) data.listings.push_back(listing(s, true));
  }
  return WsResponse{{protocol::ResponseKind::McpCatalog, std::move(data)}};
}

WsResponse handle_mcp_search_catalog(DaemonState& state, std::string_view query, const std::optional<std::string>&) {
  // the category filters nothing: every listing is "development"
  const std::string lowered = text::to_lower(query);
  protocol::McpCatalogData data;
  {
    auto config = config_of(state).read();
    for (const auto& s : config->servers) {
      if (contains(text::to_lower(s.name), lowered) || contains(text::to_lower(s.id), lowered)) {
        data.listings.push_back(listing(s, false));
      }
    }
  }
  return WsResponse{{protocol::ResponseKind::McpCatalog, std::move(data)}};
}

WsResponse handle_mcp_get_installed(DaemonState& state, const std::optional<std::string>& project_id) {
  protocol::McpInstalledServersData data;
  {
    auto config = config_of(state).write();
    if (auto bad = cm::sync_mcp_config(*config)) return protocol::error_response(500, *bad, true);
    for (const auto& s : config->servers) {
      if (!s.project_id || (project_id && *s.project_id == *project_id)) data.instances.push_back(server_instance(s));
    }
  }
  return WsResponse{{protocol::ResponseKind::McpInstalledServers, std::move(data)}};
}

WsResponse handle_mcp_get_tools(DaemonState& state, std::string_view instance_id) {
  protocol::McpToolListData data;
  {
    auto config = config_of(state).read();
    for (const auto& s : config->servers) {
      if (instance_id == "*") {
        auto tools = tool_entries(s);
        data.tools.insert(data.tools.end(), tools.begin(), tools.end());
      } else if (s.id == instance_id) {
        data.tools = tool_entries(s);
        break;
      }
    }
  }
  return WsResponse{{protocol::ResponseKind::McpToolList, std::move(data)}};
}

WsResponse handle_mcp_install_server(DaemonState& state, const std::string& listing_id, const Config& config,
                                     const std::optional<std::string>& project_id) {
  auto locked = config_of(state).write();
  if (auto bad = cm::sync_mcp_config(*locked)) return protocol::error_response(500, *bad, true);
  for (auto& s : locked->servers) {
    if (s.id != listing_id) continue;
    // new entries of a stored server reach the model CLI's settings too:
    // they pass the same environment check as a new server's
    if (auto refused = cm::validate_env(config)) return launch_refused(*refused);
    for (const auto& [name, value] : config) s.env.insert_or_assign(name, value);
    protocol::McpServerInstalledData data{server_instance(s)};
    if (auto failed = save_and_sync(*locked, {})) return *failed;
    return WsResponse{{protocol::ResponseKind::McpServerInstalled, std::move(data)}};
  }

  std::optional<cm::McpServer> server;
  for (auto& d : cm::default_mcp_servers()) {
    if (d.id == listing_id) {
      server = std::move(d);
      break;
    }
  }
  if (!server) {
    if (auto why = cm::validate_listing_id(listing_id)) return launch_refused(*why);
    server = cm::new_mcp_server(listing_id, name_from_listing_id(listing_id), "npx");
    server->args = {"-y", fmt::format("{}-mcp", listing_id)};
  }
  for (const auto& [name, value] : config) server->env.insert_or_assign(name, value);
  if (project_id) {
    server->project_id = *project_id;
    server->id = project_scoped_id(listing_id, *project_id);
    for (const auto& s : locked->servers) {
      if (s.id == server->id) {
        return protocol::error_response(400, fmt::format("MCP server '{}' is already installed", server->id), true);
      }
    }
  }
  if (auto m = cm::validate_command(server->command)) return launch_refused(*m);
  if (auto m = cm::validate_args(server->args)) return launch_refused(*m);
  if (auto m = cm::validate_env(server->env)) return launch_refused(*m);

  protocol::McpServerInstalledData data{server_instance(*server)};
  const std::string name = server->name;
  locked->servers.push_back(std::move(*server));
  if (auto failed = save_and_sync(*locked, {})) return *failed;
  lg().info("MCP server '{}' installed", listing_id);
  publish(state,
          protocol::WsEvent{{protocol::EventKind::McpServerConnected, protocol::InstanceIdNameData{listing_id, name}}});
  return WsResponse{{protocol::ResponseKind::McpServerInstalled, std::move(data)}};
}

WsResponse handle_mcp_uninstall_server(DaemonState& state, const std::string& instance_id) {
  auto locked = config_of(state).write();
  if (auto bad = cm::sync_mcp_config(*locked)) return protocol::error_response(500, *bad, true);
  std::vector<cm::McpServer> removed;
  std::vector<cm::McpServer> kept;
  for (auto& s : locked->servers) (s.id == instance_id ? removed : kept).push_back(std::move(s));
  locked->servers = std::move(kept);
  if (removed.empty()) {
    return protocol::error_response(404, fmt::format("MCP server '{}' not found", instance_id), true);
  }
  if (auto failed = save_and_sync(*locked, removed)) return *failed;
  lg().info("MCP server '{}' uninstalled", instance_id);
  publish(state, protocol::WsEvent{{protocol::EventKind::McpServerDisconnected, protocol::InstanceIdData{instance_id}}});
  return protocol::ok_response(fmt::format("MCP server '{}' uninstalled", instance_id));
}

WsResponse handle_mcp_validate_config(DaemonState& state, const std::string& listing_id, const Config& config) {
  std::optional<cm::McpServer> found;
  {
    auto locked = config_of(state).read();
    for (const auto& s : locked->servers) {
      if (s.id == listing_id) {
        found = s;
        break;
      }
    }
  }
  if (!found) {
    for (auto& d : cm::default_mcp_servers()) {
      if (d.id == listing_id) {
        found = std::move(d);
        break;
      }
    }
  }
  // an unknown id is started as an npx package, so it must not read as an
  // option or anything but a package name
  if (!found) {
    if (auto why = cm::validate_listing_id(listing_id)) return launch_refused(*why);
  }
  std::string command = "npx";
  std::vector<std::string> args = {"-y", fmt::format("{}-mcp", listing_id)};
  Config env;
  if (found) {
    command = found->command;
    args = found->args;
    env = found->env;
  }
  for (const auto& [name, value] : config) env.insert_or_assign(name, value);

  protocol::McpConfigValidationData data;
  if (auto m = cm::validate_command(command)) data.errors.push_back(fmt::format("Command: {}", *m));
  if (auto m = cm::validate_args(args)) data.errors.push_back(fmt::format("Args: {}", *m));
  if (auto m = cm::validate_env(env)) data.errors.push_back(fmt::format("Env: {}", *m));
  for (const auto& [name, value] : config) {
    if (value.empty() && names_a_secret(name)) data.errors.push_back(fmt::format("'{}' is required but empty", name));
  }
  if (data.errors.empty()) {
    if (auto failed = cm::test_start(command, args, env)) data.errors.push_back(std::move(*failed));
  }
  data.valid = data.errors.empty();
  return WsResponse{{protocol::ResponseKind::McpConfigValidation, std::move(data)}};
}

}  // namespace corvanta::daemon::handlers::mcp
