// Dev servers, builds and diagnostics: the dev-server kinds go to
// handlers/misc/dev_server; builds, trigger files, the run error log and
// diagnostics answer "not available" until they are built.

#include "bridge/handlers.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/dev_servers.h"
#include "corvanta/protocol/families.h"
#include "handlers/misc/dev_server/dev_server.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
namespace dev = handlers::misc::dev_server;

protocol::WsResponse handle_dev_servers(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::StartDevServer:
      return with<RequestKind::StartDevServer>(request, [&](const auto& d) { return dev::handle_start_dev_server(state, d); });
    case RequestKind::StopDevServer:
      return with<RequestKind::StopDevServer>(request,
                                              [&](const auto& d) { return dev::handle_stop_dev_server(state, d.project_id); });
    case RequestKind::RestartDevServer:
      return with<RequestKind::RestartDevServer>(
          request, [&](const auto& d) { return dev::handle_restart_dev_server(state, d.project_id); });
    case RequestKind::GetDevServerStatus:
      return with<RequestKind::GetDevServerStatus>(
          request, [&](const auto& d) { return dev::handle_get_dev_server_status(state, d.project_id); });
    case RequestKind::ListProjectServers:
      return with<RequestKind::ListProjectServers>(
          request, [&](const auto& d) { return dev::handle_list_project_servers(state, d.project_id); });
    case RequestKind::StartNamedDevServer:
      return with<RequestKind::StartNamedDevServer>(
          request, [&](const auto& d) { return dev::handle_start_named_dev_server(state, d); });
    case RequestKind::StopNamedDevServer:
      return with<RequestKind::StopNamedDevServer>(
          request, [&](const auto& d) { return dev::handle_stop_named_dev_server(state, d); });
    case RequestKind::RestartNamedDevServer:
      return with<RequestKind::RestartNamedDevServer>(
          request, [&](const auto& d) { return dev::handle_restart_named_dev_server(state, d); });
    case RequestKind::ListAllServers: return dev::handle_list_all_servers(state);
    case RequestKind::ListMachineServers: return dev::handle_list_machine_servers();
    case RequestKind::ScanProjectScripts:
      return with<RequestKind::ScanProjectScripts>(
          request, [&](const auto& d) { return dev::handle_scan_project_scripts(d.project_path); });
    case RequestKind::ChangeServerPort:
      return with<RequestKind::ChangeServerPort>(
          request, [&](const auto& d) { return dev::handle_change_server_port(state, d); });
    case RequestKind::AutoStartDevServer:
      return with<RequestKind::AutoStartDevServer>(
          request, [&](const auto& d) { return dev::handle_auto_start_dev_server(state, d); });
    default:
      return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
