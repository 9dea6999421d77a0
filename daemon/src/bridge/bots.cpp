// Sidekick bots: the engines are answered; the definitions, sessions,
// history, secrets, content and tool calls come with the bot store's
// handlers and the sidekick loop.

#include "bridge/handlers.h"
#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/families.h"
#include "sidekick_bots/engines.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;

protocol::WsResponse handle_bots(const protocol::WsRequest& request, DaemonState&) {
  switch (request.kind) {
    case RequestKind::ListAvailableEngines: return sidekick_bots::handle_list_available_engines();
    case RequestKind::GetEngineStatus:
      return with<RequestKind::GetEngineStatus>(
          request, [](const protocol::GetEngineStatusData& d) { return sidekick_bots::handle_get_engine_status(d.engine); });
    case RequestKind::InstallEngine:
      // the version asked for changes nothing: the engine is built in
      return with<RequestKind::InstallEngine>(
          request, [](const protocol::InstallEngineData& d) { return sidekick_bots::handle_install_engine(d.engine); });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
