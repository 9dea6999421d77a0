#pragma once
// The requests of cloud sync, remote MCP servers and gateway usage. Each
// handler answers one request; the sync service's calls block their thread
// (handlers run on the blocking pool) for at most sync_timeout().

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvanta/json/value.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::sync {
class SyncManager;
struct SyncState;
}  // namespace corvanta::sync
namespace corvanta::database {
class StateDatabase;
}
namespace corvanta::protocol {
struct RemoteMcpInfo;
}
namespace corvanta::daemon {
struct DaemonState;
}
namespace corvanta::daemon::costs {
struct CostTracker;
}

namespace corvanta::daemon::sync {

using corvanta::sync::SyncManager;

// The settings key of the saved remote MCP servers and of this device's id.
inline constexpr const char* kRemoteMcpSetting = "remote_mcp_servers";
inline constexpr const char* kDeviceIdSetting = "sync_device_id";
// The sign-in service's address when CORVANTA_AUTH_URL is not set.
inline constexpr const char* kDefaultAuthUrl = "https://auth.corvanta.dev";

// CORVANTA_SYNC_URL, else the backend's address (costs::backend_url()).
std::string sync_service_url();
// CORVANTA_SYNC_TIMEOUT_SECS when a positive whole number, else 30 s.
std::chrono::milliseconds sync_timeout();
// CORVANTA_AUTH_URL, else kDefaultAuthUrl.
std::string auth_service_url();

// The manager of start-up: this device's id is made once and kept in the
// settings (a restart is the same device); without a database a new id.
std::shared_ptr<SyncManager> start_sync_manager(database::StateDatabase* db);

// "idle", "syncing" or error("<message>"), the message escaped as a debug
// literal and the whole lower-cased.
std::string sync_state_text(const corvanta::sync::SyncState& state);

// --- the sync switches and status ---
protocol::WsResponse handle_enable_sync(SyncManager& manager, const std::string& passphrase);
protocol::WsResponse handle_disable_sync(SyncManager& manager);
protocol::WsResponse handle_set_sync_passphrase(SyncManager& manager, const std::string& passphrase);
protocol::WsResponse handle_get_sync_status(SyncManager& manager);

// --- the sync service ---
// The snapshot's sessions: every session of the orchestration store with
// its chat messages; throws when the sessions cannot be listed.
std::string sessions_json(DaemonState& state);
protocol::WsResponse handle_trigger_sync(DaemonState& state);
protocol::WsResponse handle_get_sync_conflicts(DaemonState& state);
protocol::WsResponse handle_resolve_sync_conflict(DaemonState& state, const std::string& conflict_id,
                                                  const std::string& resolution);

// --- remote MCP servers ---
// The saved list (empty when none was saved), or why it cannot be read.
std::variant<std::vector<protocol::RemoteMcpInfo>, std::string> load_remote_mcp_servers(database::StateDatabase& db);
protocol::WsResponse handle_connect_remote_mcp(database::StateDatabase& db, const std::string& name,
                                               const std::string& url, const std::string& transport,
                                               const std::optional<std::string>& auth_type);
protocol::WsResponse handle_authorize_mcp_oauth(database::StateDatabase& db, const std::string& server_id,
                                                const std::string& service);
protocol::WsResponse handle_disconnect_remote_mcp(database::StateDatabase& db, const std::string& server_id);

// --- gateway usage ---
protocol::WsResponse handle_get_gateway_usage(costs::CostTracker& tracker, const std::string& time_range);

// Every request of the family but the comms calls: sync, remote MCP, usage.
protocol::WsResponse handle_sync_request(const protocol::WsRequest& request, DaemonState& state);

}  // namespace corvanta::daemon::sync
