// Projects, plans, blueprints, designs and configuration: each kind goes to
// its handler folder; the kinds not built yet answer "not available".

#include <stdexcept>

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/projects.h"
#include "handlers/config/config.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
namespace config = handlers::config;

namespace {

database::StateDatabase& state_db_of(DaemonState& state) {
  if (!state.state_db) throw std::runtime_error("the state database is not open");
  return *state.state_db;
}

}  // namespace

protocol::WsResponse handle_projects(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::GetProviders: return config::handle_get_providers(state);
    case RequestKind::UpdateProvider:
      return with<RequestKind::UpdateProvider>(
          request, [&](const auto& d) { return config::handle_update_provider(state, d.provider_id, d.config); });
    case RequestKind::FetchModels:
      return with<RequestKind::FetchModels>(
          request, [&](const auto& d) { return config::handle_fetch_models(state, d.provider_id); });
    case RequestKind::GetConfig: return config::handle_get_config(state_db_of(state));
    case RequestKind::UpdateConfig:
      return with<RequestKind::UpdateConfig>(
          request, [&](const auto& d) { return config::handle_update_config(state_db_of(state), d.updates); });
    case RequestKind::GetMcpServers: return config::handle_get_mcp_servers(state);
    case RequestKind::UpdateMcpServer:
      return with<RequestKind::UpdateMcpServer>(
          request, [&](const auto& d) { return config::handle_update_mcp_server(state, d.server_id, d.config); });
    default:
      return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
