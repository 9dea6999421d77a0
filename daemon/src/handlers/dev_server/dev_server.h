#pragma once
// The dev-server requests: start, stop, restart and list a project's named
// servers, auto-start the detected one (with a readiness probe on the
// runtime), the machine's listening ports, a project's runnable scripts and
// moving a server to another port in its project file. Every handler but
// the probe blocks: call them from the blocking pool.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/protocol/dev_servers.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::dev_server {

protocol::WsResponse handle_start_dev_server(DaemonState& state, const protocol::StartDevServerData& request);
protocol::WsResponse handle_stop_dev_server(DaemonState& state, const std::string& project_id);
protocol::WsResponse handle_restart_dev_server(DaemonState& state, const std::string& project_id);
protocol::WsResponse handle_get_dev_server_status(DaemonState& state, const std::string& project_id);
protocol::WsResponse handle_start_named_dev_server(DaemonState& state, const protocol::StartNamedDevServerData& request);
protocol::WsResponse handle_stop_named_dev_server(DaemonState& state, const protocol::ProjectIdNameData& request);
protocol::WsResponse handle_restart_named_dev_server(DaemonState& state, const protocol::ProjectIdNameData& request);
protocol::WsResponse handle_list_project_servers(DaemonState& state, const std::string& project_id);
protocol::WsResponse handle_list_all_servers(DaemonState& state);
// Starts the detected server when none of the project's runs, sends
// DevServerStarted, and leaves a probe on the runtime that sends
// DevServerReady once the port answers or DevServerError after 30 s.
protocol::WsResponse handle_auto_start_dev_server(DaemonState& state, const protocol::AutoStartDevServerData& request);

// MachineServerList from `lsof -iTCP -sTCP:LISTEN -n -P`; empty when it
// cannot run.
protocol::WsResponse handle_list_machine_servers();
// The listing's lines (headings first) as ports: one entry per port and
// process, sorted by port.
std::vector<protocol::MachinePortInfo> read_listening_ports(std::string_view lsof_output);
// package.json scripts, Makefile targets and executable *.sh files.
protocol::WsResponse handle_scan_project_scripts(const std::filesystem::path& project_path);
protocol::WsResponse handle_change_server_port(DaemonState& state, const protocol::ChangeServerPortData& request);

}  // namespace corvanta::daemon::handlers::dev_server
