// Projects, plans, blueprints, designs and configuration: each kind goes to
// its handler folder; the kinds not built yet answer "not available".

#include <stdexcept>

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/projects.h"
#include "handlers/misc/changelog/changelog.h"
#include "handlers/projects/projects.h"
#include "handlers/system/system.h"
#include "state/daemon_state.h"
#include "state/node_registry.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
namespace projects = handlers::projects;
namespace changelog = handlers::misc::changelog;
namespace sys = handlers::system;

namespace {

NodeRegistry& nodes_of(DaemonState& state) {
  if (!state.node_registry) throw std::runtime_error("the node registry is not made");
  return *state.node_registry;
}

}  // namespace

protocol::WsResponse handle_projects(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::ListProjects:
      return with<RequestKind::ListProjects>(request,
                                             [&](const auto& d) { return projects::handle_list_projects(state, d.org_id); });
    case RequestKind::GetProject:
      return with<RequestKind::GetProject>(request, [&](const auto& d) { return projects::handle_get_project(state, d.id); });
    case RequestKind::CreateProject:
      return with<RequestKind::CreateProject>(request,
                                              [&](const auto& d) { return projects::handle_create_project(state, d); });
    case RequestKind::UpdateProject:
      return with<RequestKind::UpdateProject>(request,
                                              [&](const auto& d) { return projects::handle_update_project(state, d); });
    case RequestKind::DeleteProject:
      return with<RequestKind::DeleteProject>(request,
                                              [&](const auto& d) { return projects::handle_delete_project(state, d.id); });
    case RequestKind::OpenProject:
      return with<RequestKind::OpenProject>(request,
                                            [&](const auto& d) { return projects::handle_open_project(state, d.id); });
    case RequestKind::CloseProject:
      return with<RequestKind::CloseProject>(request, [&](const auto& d) { return projects::handle_close_project(d.id); });
    case RequestKind::GetProjectConfig:
      return with<RequestKind::GetProjectConfig>(
          request, [&](const auto& d) { return projects::handle_get_project_config(d.project_path); });
    // the request's project_id is not a filter: the changelog is the daemon's
    case RequestKind::GetChangelog:
      return with<RequestKind::GetChangelog>(
          request, [&](const auto& d) { return changelog::handle_get_changelog(state.changelog_store.get(), d.limit); });
    case RequestKind::GetNodeInfo: return sys::handle_get_node_info(state.ws_port);
    case RequestKind::RegisterNode:
      // the token is read with the message and goes no further
      return with<RequestKind::RegisterNode>(
          request, [&](const auto& d) { return sys::handle_register_node(nodes_of(state), d.name, d.address); });
    case RequestKind::ListNodes: return sys::handle_list_nodes(nodes_of(state));
    // GetSystemInfo waits between two samples: the router runs it as a
    // coroutine (handlers/system/system_info.h) and never calls here for it
    default:
      return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
