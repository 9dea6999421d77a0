// Sidekick bots: the engines are answered; the definitions, sessions,
// history, secrets, content and tool calls come with the bot store's
// handlers and the sidekick loop.

#include "bridge/handlers.h"
#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/families.h"
#include "sidekick_bots/engines.h"
#include "sidekick_bots/sessions.h"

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
    // bot sessions
    case RequestKind::StartBot:
      return with<RequestKind::StartBot>(
          request, [&](const protocol::BotIdData& d) { return sidekick_bots::handle_start_bot(state, d.bot_id); });
    case RequestKind::ResumeBot:
      return with<RequestKind::ResumeBot>(
          request, [&](const protocol::BotIdData& d) { return sidekick_bots::handle_resume_bot(state, d.bot_id); });
    case RequestKind::PauseBot:
      return with<RequestKind::PauseBot>(
          request, [&](const protocol::BotIdData& d) { return sidekick_bots::handle_pause_bot(state, d.bot_id); });
    case RequestKind::StopBot:
      return with<RequestKind::StopBot>(
          request, [&](const protocol::BotIdData& d) { return sidekick_bots::handle_stop_bot(state, d.bot_id); });
    case RequestKind::RestartBot:
      return with<RequestKind::RestartBot>(
          request, [&](const protocol::BotIdData& d) { return sidekick_bots::handle_restart_bot(state, d.bot_id); });
    case RequestKind::SendBotMessage:
      // session_id selects nothing yet
      return with<RequestKind::SendBotMessage>(request, [&](const protocol::SendBotMessageData& d) {
        return sidekick_bots::handle_send_bot_message(state, d.bot_id, d.content);
      });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
