#pragma once
// The MCP requests: the catalogue (a view over the configured servers),
// installed servers and their tools, install, uninstall and the validation
// of a listing's launch configuration by one test start. They work on the
// MCP configuration in DaemonState under its read-write lock; install and
// uninstall hold the write lock through the save, the settings sync and the
// event. A listing id that names no configured or default server becomes
// an npx package; install and validation refuse it with Error 400 ("Server
// validation failed: ...") unless it passes corvanta::mcp::validate_listing_id.
// They block (files, the 1.5-s test start): run them on the blocking pool.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/mcp/mcp.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/toolbox.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::mcp {

using Config = std::map<std::string, std::string>;

protocol::WsResponse handle_mcp_get_catalog(DaemonState& state);
protocol::WsResponse handle_mcp_search_catalog(DaemonState& state, std::string_view query,
                                               const std::optional<std::string>& category);
protocol::WsResponse handle_mcp_get_installed(DaemonState& state, const std::optional<std::string>& project_id);
protocol::WsResponse handle_mcp_get_tools(DaemonState& state, std::string_view instance_id);
protocol::WsResponse handle_mcp_install_server(DaemonState& state, const std::string& listing_id, const Config& config,
                                               const std::optional<std::string>& project_id);
protocol::WsResponse handle_mcp_uninstall_server(DaemonState& state, const std::string& instance_id);
protocol::WsResponse handle_mcp_validate_config(DaemonState& state, const std::string& listing_id, const Config& config);

// "my-files-server" gives "My Files Server".
std::string name_from_listing_id(std::string_view listing_id);
// The listing id with the project's first eight bytes ("x@01234567"), cut
// back to a character boundary.
std::string project_scoped_id(std::string_view listing_id, std::string_view project_id);
protocol::McpServerInstance server_instance(const corvanta::mcp::McpServer& server);

}  // namespace corvanta::daemon::handlers::mcp
