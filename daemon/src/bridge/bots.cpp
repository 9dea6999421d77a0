// Sidekick bots: the engines, the stored definitions and what is kept for
// them are answered here; the sessions come with the sidekick loop.

#include "bridge/handlers.h"
#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/families.h"
#include "sidekick_bots/definitions.h"
#include "sidekick_bots/engines.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;

protocol::WsResponse handle_bots(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::ListAvailableEngines: return sidekick_bots::handle_list_available_engines();
    case RequestKind::GetEngineStatus:
      return with<RequestKind::GetEngineStatus>(
          request, [](const protocol::GetEngineStatusData& d) { return sidekick_bots::handle_get_engine_status(d.engine); });
    case RequestKind::InstallEngine:
      // the version asked for changes nothing: the engine is built in
      return with<RequestKind::InstallEngine>(
          request, [](const protocol::InstallEngineData& d) { return sidekick_bots::handle_install_engine(d.engine); });
    // The stored definitions.
    case RequestKind::CreateBot:
      return with<RequestKind::CreateBot>(
          request, [&](const protocol::CreateBotData& d) { return sidekick_bots::handle_create_bot(state, d.config); });
    case RequestKind::GetBot:
      return with<RequestKind::GetBot>(
          request, [&](const protocol::BotIdData& d) { return sidekick_bots::handle_get_bot(state, d.bot_id); });
    case RequestKind::ListBots:
      return with<RequestKind::ListBots>(request, [&](const protocol::ProjectIdFieldsData& d) {
        return sidekick_bots::handle_list_bots(state, d.project_id);
      });
    case RequestKind::UpdateBot:
      return with<RequestKind::UpdateBot>(request, [&](const protocol::UpdateBotData& d) {
        return sidekick_bots::handle_update_bot(state, d.bot_id, d.patch);
      });
    case RequestKind::DeleteBot:
      return with<RequestKind::DeleteBot>(
          request, [&](const protocol::BotIdData& d) { return sidekick_bots::handle_delete_bot(state, d.bot_id); });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
