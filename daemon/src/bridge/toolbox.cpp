// MCP servers, toolbox, slash commands, hooks and the event log: the MCP,
// command and hook requests go to their handlers; the toolbox requests are
// answered here from the toolbox registry.

#include <fmt/format.h>

#include <stdexcept>

#include "bridge/handlers.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/toolbox.h"
#include "handlers/commands/commands.h"
#include "handlers/hooks/hooks.h"
#include "handlers/mcp/mcp.h"
#include "state/daemon_state.h"
#include "toolbox/registry.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::ResponseKind;
using protocol::WsResponse;
namespace mcp = handlers::mcp;
namespace commands = handlers::commands;
namespace hooks = handlers::hooks;

namespace {

toolbox::ToolboxRegistry& registry_of(DaemonState& state) {
  if (!state.toolbox_registry) throw std::runtime_error("the toolbox registry is not loaded");
  return *state.toolbox_registry;
}

protocol::ToolScope scope_proto(toolbox::ToolScope s) {
  return s == toolbox::ToolScope::Global ? protocol::ToolScope::Global : protocol::ToolScope::Project;
}
const char* scope_text(toolbox::ToolScope s) { return s == toolbox::ToolScope::Global ? "global" : "project"; }

protocol::ToolboxExecutorProto executor_proto(const toolbox::ToolExecutor& e) {
  protocol::ToolboxExecutorProto p;
  if (e.kind == toolbox::ToolExecutor::Kind::Bash) {
    p.kind = protocol::ToolboxExecutorProto::Kind::Bash;
    p.command = e.command;
  } else {
    p.kind = protocol::ToolboxExecutorProto::Kind::Mcp;
    p.server_id = e.server_id;
    p.tool_name = e.tool_name;
  }
  return p;
}

protocol::ToolSummaryProto summary_proto(const toolbox::ToolSummary& s) {
  return protocol::ToolSummaryProto{s.id,      s.name,     s.category,          s.description,
                                    s.enabled, s.built_in, scope_proto(s.scope)};
}

// One `plugins` object: the summary's seven keys in byte order.
json::Value plugin_object(const toolbox::ToolSummary& s) {
  json::Object o;
  o.push_back(json::Member{"built_in", json::Value(s.built_in)});
  o.push_back(json::Member{"category", json::Value(s.category)});
  o.push_back(json::Member{"description", json::Value(s.description)});
  o.push_back(json::Member{"enabled", json::Value(s.enabled)});
  o.push_back(json::Member{"id", json::Value(s.id)});
  o.push_back(json::Member{"name", json::Value(s.name)});
  o.push_back(json::Member{"scope", json::Value(scope_text(s.scope))});
  return json::Value(std::move(o));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

WsResponse tool_list(DaemonState& state) {
  protocol::ToolboxToolListData data;
  for (const auto& s : registry_of(state).list_tools()) data.tools.push_back(summary_proto(s));
  return WsResponse{{ResponseKind::ToolboxToolList, std::move(data)}};
}

WsResponse tool_detail(DaemonState& state, const std::string& id) {
  auto entry = registry_of(state).get_tool(id);
  if (!entry) return protocol::error_response(404, fmt::format("Tool '{}' not found", id), true);
  protocol::ToolEntryProto p{
      entry->id,      entry->name,     entry->category,           entry->description, executor_proto(entry->executor),
      entry->enabled, entry->built_in, scope_proto(entry->scope), entry->created_at,  entry->updated_at};
  return WsResponse{{ResponseKind::ToolboxToolDetail, protocol::ToolboxToolDetailData{std::move(p)}}};
}

WsResponse set_enabled(DaemonState& state, const std::string& id, bool enabled) {
  registry_of(state).set_tool_enabled(id, enabled);
  return WsResponse{{ResponseKind::ToolboxSetEnabledOk, protocol::ToolIdEnabledData{id, enabled}}};
}

WsResponse catalogue(DaemonState& state, const std::optional<std::string>& query,
                     const std::optional<std::string>& category) {
  const std::string lowered = query ? text::to_lower(*query) : std::string();
  protocol::ToolboxCatalogData data;
  for (const auto& s : registry_of(state).list_tools()) {
    if (query && !contains(text::to_lower(s.name), lowered) && !contains(text::to_lower(s.description), lowered)) {
      continue;
    }
    if (category && s.category != *category) continue;
    data.plugins.push_back(plugin_object(s));
  }
  return WsResponse{{ResponseKind::ToolboxCatalog, std::move(data)}};
}

WsResponse draft_list(DaemonState& state) {
  protocol::ToolboxDraftListData data;
  for (const auto& d : registry_of(state).list_drafts()) {
    data.drafts.push_back(protocol::ToolboxDraftProto{
        d.id, d.name, d.category, d.description, executor_proto(d.executor), d.created_by, d.session_id, d.created_at});
  }
  return WsResponse{{ResponseKind::ToolboxDraftList, std::move(data)}};
}

WsResponse approve(DaemonState& state, const std::string& draft_id) {
  try {
    std::string tool_id = registry_of(state).approve_draft(draft_id);
    return WsResponse{{ResponseKind::ToolboxDraftApproved, protocol::DraftIdToolIdData{draft_id, std::move(tool_id)}}};
  } catch (const toolbox::Error& e) {
    return protocol::error_response(400, e.what(), true);
  }
}

WsResponse reject(DaemonState& state, const std::string& draft_id) {
  try {
    registry_of(state).reject_draft(draft_id);
    return WsResponse{{ResponseKind::ToolboxDraftRejected, protocol::DraftIdData{draft_id}}};
  } catch (const toolbox::Error& e) {
    return protocol::error_response(400, e.what(), true);
  }
}

database::StateDatabase& db_of(DaemonState& state) {
  if (!state.state_db) throw std::runtime_error("the state database is not open");
  return *state.state_db;
}

}  // namespace

WsResponse handle_toolbox(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::McpGetCatalog: return mcp::handle_mcp_get_catalog(state);
    case RequestKind::McpSearchCatalog:
      return with<RequestKind::McpSearchCatalog>(
          request, [&](const auto& d) { return mcp::handle_mcp_search_catalog(state, d.query, d.category); });
    case RequestKind::McpInstallServer:
      return with<RequestKind::McpInstallServer>(request, [&](const auto& d) {
        return mcp::handle_mcp_install_server(state, d.listing_id, d.config, d.project_id);
      });
    case RequestKind::McpUninstallServer:
      return with<RequestKind::McpUninstallServer>(
          request, [&](const auto& d) { return mcp::handle_mcp_uninstall_server(state, d.instance_id); });
    case RequestKind::McpGetInstalled:
      return with<RequestKind::McpGetInstalled>(
          request, [&](const auto& d) { return mcp::handle_mcp_get_installed(state, d.project_id); });
    case RequestKind::McpGetTools:
      return with<RequestKind::McpGetTools>(
          request, [&](const auto& d) { return mcp::handle_mcp_get_tools(state, d.instance_id); });
    case RequestKind::McpValidateConfig:
      return with<RequestKind::McpValidateConfig>(
          request, [&](const auto& d) { return mcp::handle_mcp_validate_config(state, d.listing_id, d.config); });

    case RequestKind::ToolboxListTools: return tool_list(state);
    case RequestKind::ToolboxGetTool:
      return with<RequestKind::ToolboxGetTool>(request, [&](const auto& d) { return tool_detail(state, d.tool_id); });
    case RequestKind::ToolboxSetEnabled:
      return with<RequestKind::ToolboxSetEnabled>(
          request, [&](const auto& d) { return set_enabled(state, d.tool_id, d.enabled); });
    case RequestKind::GetToolboxCatalog: return catalogue(state, std::nullopt, std::nullopt);
    case RequestKind::SearchToolbox:
      return with<RequestKind::SearchToolbox>(request,
                                              [&](const auto& d) { return catalogue(state, d.query, d.category); });
    case RequestKind::ToolboxListDrafts: return draft_list(state);
    case RequestKind::ToolboxApproveDraft:
      return with<RequestKind::ToolboxApproveDraft>(request, [&](const auto& d) { return approve(state, d.draft_id); });
    case RequestKind::ToolboxRejectDraft:
      return with<RequestKind::ToolboxRejectDraft>(request, [&](const auto& d) { return reject(state, d.draft_id); });

    // Plugins are the registry's entries: only switching changes anything.
    case RequestKind::ToggleToolboxPlugin:
      return with<RequestKind::ToggleToolboxPlugin>(
          request, [&](const auto& d) { return set_enabled(state, d.plugin_id, d.enabled); });
    case RequestKind::InstallToolboxPlugin:
      return with<RequestKind::InstallToolboxPlugin>(request, [&](const auto& d) {
        return protocol::ok_response(fmt::format("Plugin {} install queued", d.plugin_id));
      });
    case RequestKind::UninstallToolboxPlugin:
      return with<RequestKind::UninstallToolboxPlugin>(request, [&](const auto& d) {
        return protocol::ok_response(fmt::format("Plugin {} uninstalled", d.plugin_id));
      });
    case RequestKind::UpdateToolboxPluginConfig:
      return with<RequestKind::UpdateToolboxPluginConfig>(request, [&](const auto& d) {
        return protocol::ok_response(fmt::format("Plugin {} config updated", d.plugin_id));
      });

    case RequestKind::ListSlashCommands:
      return with<RequestKind::ListSlashCommands>(request, [&](const auto& d) {
        return commands::handle_list_slash_commands(state.project_registry, d.project_id);
      });
    case RequestKind::ExecuteSlashCommand:
      return with<RequestKind::ExecuteSlashCommand>(request, [&](const auto& d) {
        return commands::handle_execute_slash_command(state.project_registry, d.project_id, d.command);
      });
    // the arguments are not put into the prompt
    case RequestKind::RunSlashCommand:
      return with<RequestKind::RunSlashCommand>(request, [&](const auto& d) {
        return commands::handle_execute_slash_command(state.project_registry, d.project_id, d.command);
      });

    case RequestKind::ListHooks:
      return with<RequestKind::ListHooks>(request,
                                          [&](const auto& d) { return hooks::handle_list_hooks(d.project_path); });
    case RequestKind::ToggleHook:
      return with<RequestKind::ToggleHook>(request, [&](const auto& d) {
        return hooks::handle_toggle_hook(state.project_registry.get(), d.project_path, d.name, d.enabled);
      });
    case RequestKind::GetEventLog:
      return with<RequestKind::GetEventLog>(request, [&](const auto& d) {
        return hooks::handle_get_event_log(db_of(state), d.session_id, d.filter, d.offset, d.limit);
      });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
