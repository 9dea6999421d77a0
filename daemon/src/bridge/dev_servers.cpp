// Dev servers, builds and diagnostics: the dev-server kinds go to
// handlers/dev_server, the builds to handlers/build, the run error log
// to handlers/error_log, the reports and ratings to handlers/diagnostics.

#include "bridge/handlers.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/dev_servers.h"
#include "corvanta/protocol/families.h"
#include "handlers/build/build.h"
#include "handlers/dev_server/dev_server.h"
#include "handlers/diagnostics/diagnostics.h"
#include "handlers/error_log/error_log.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
namespace dev = handlers::dev_server;
namespace build = handlers::build;
namespace diag = handlers::diagnostics;

protocol::WsResponse handle_dev_servers(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::StartDevServer:
      return with<RequestKind::StartDevServer>(request,
                                               [&](const auto& d) { return dev::handle_start_dev_server(state, d); });
    case RequestKind::StopDevServer:
      return with<RequestKind::StopDevServer>(
          request, [&](const auto& d) { return dev::handle_stop_dev_server(state, d.project_id); });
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
    case RequestKind::StartBuild:
      return with<RequestKind::StartBuild>(request, [&](const auto& d) { return build::handle_start_build(state, d); });
    case RequestKind::StopBuild:
      return with<RequestKind::StopBuild>(request,
                                          [&](const auto& d) { return build::handle_stop_build(state, d.build_id); });
    case RequestKind::GetBuildStatus:
      return with<RequestKind::GetBuildStatus>(
          request, [&](const auto& d) { return build::handle_get_build_status(state, d.build_id); });
    case RequestKind::ReportBrowserError:
      return with<RequestKind::ReportBrowserError>(
          request, [&](const auto& d) { return handlers::error_log::handle_report_browser_error(d); });
    case RequestKind::ReadRecentErrors:
      return with<RequestKind::ReadRecentErrors>(
          request, [&](const auto& d) { return handlers::error_log::handle_read_recent_errors(d.lines); });
    case RequestKind::GetDiagnostics:
      return with<RequestKind::GetDiagnostics>(
          request, [&](const auto& d) { return diag::handle_get_diagnostics(state, d.project_id); });
    case RequestKind::ExportDiagnostics:
      return with<RequestKind::ExportDiagnostics>(
          request, [&](const auto& d) { return diag::handle_export_diagnostics(state, d.format); });
    case RequestKind::RateResponse:
      return with<RequestKind::RateResponse>(request,
                                             [&](const auto& d) { return diag::handle_rate_response(state, d); });
    case RequestKind::GetQualityScores:
      return with<RequestKind::GetQualityScores>(
          request, [&](const auto& d) { return diag::handle_get_quality_scores(d.project_id); });
    case RequestKind::GetAgentPerformance:
      return with<RequestKind::GetAgentPerformance>(
          request, [&](const auto& d) { return diag::handle_get_agent_performance(state, d.project_id); });
    case RequestKind::GetModelPerformance: return diag::handle_get_model_performance(state);
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
