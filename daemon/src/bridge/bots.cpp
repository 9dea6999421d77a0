// Sidekick bots: the engines, the stored definitions and what is kept for
// them, and the bot sessions that run them.

#include "bridge/handlers.h"
#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/families.h"
#include "sidekick_bots/content.h"
#include "sidekick_bots/definitions.h"
#include "sidekick_bots/engines.h"
#include "sidekick_bots/history.h"
#include "sidekick_bots/secrets.h"
#include "sidekick_bots/sessions.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;

// Picks the handler by request kind. with<K>() gives the lambda the request data as the record of
// kind K, and the lambda passes on just what its handler takes. The kind stands twice in such an
// arm, as case label and as template argument, and the two must agree. state is captured by
// reference, which holds because the lambda's answer is what the arm returns.
protocol::WsResponse handle_bots(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::ListAvailableEngines: return sidekick_bots::handle_list_available_engines();
    case RequestKind::GetEngineStatus:
      // No state is captured: the handler gets the engine's name and nothing else.
      return with<RequestKind::GetEngineStatus>(request, [](const protocol::GetEngineStatusData& d) {
        return sidekick_bots::handle_get_engine_status(d.engine);
      });
    case RequestKind::InstallEngine:
      // the version asked for changes nothing: the engine is built in
      return with<RequestKind::InstallEngine>(
          request, [](const protocol::InstallEngineData& d) { return sidekick_bots::handle_install_engine(d.engine); });
    // The stored definitions, their secrets, history, logs, content and
    // tool-call decisions.
    case RequestKind::CreateBot:
      return with<RequestKind::CreateBot>(
          request, [&](const protocol::CreateBotData& d) { return sidekick_bots::handle_create_bot(state, d.config); });
    // GetBot, DeleteBot and the five session kinds further down share BotIdData, so the compiler
    // does not notice when an arm calls the handler of another of these kinds.
    case RequestKind::GetBot:
      return with<RequestKind::GetBot>(
          request, [&](const protocol::BotIdData& d) { return sidekick_bots::handle_get_bot(state, d.bot_id); });
    case RequestKind::ListBots:
      return with<RequestKind::ListBots>(request, [&](const protocol::ProjectIdFieldsData& d) {
        return sidekick_bots::handle_list_bots(state, d.project_id);
      });
    case RequestKind::UpdateBot:
      // The patch goes on as it came; which fields it may change is left to the handler, as
      // nothing is checked here.
      return with<RequestKind::UpdateBot>(request, [&](const protocol::UpdateBotData& d) {
        return sidekick_bots::handle_update_bot(state, d.bot_id, d.patch);
      });
    case RequestKind::DeleteBot:
      return with<RequestKind::DeleteBot>(
          request, [&](const protocol::BotIdData& d) { return sidekick_bots::handle_delete_bot(state, d.bot_id); });
    case RequestKind::GetBotMessages:
      // `since` selects nothing yet: the newest messages are answered
      return with<RequestKind::GetBotMessages>(request, [&](const protocol::GetBotMessagesData& d) {
        return sidekick_bots::handle_get_bot_messages(state, d.bot_id, d.limit);
      });
    case RequestKind::GetBotLogs:
      // Unlike for the messages above, since is passed on here, together with the limit and the
      // level.
      return with<RequestKind::GetBotLogs>(request, [&](const protocol::GetBotLogsData& d) {
        return sidekick_bots::handle_get_bot_logs(state, d.bot_id, d.since, d.limit, d.level);
      });
    case RequestKind::StoreBotSecret:
      // The whole record goes to the handler, as for RotateBotSecret, so a field added to it needs
      // no change here; the other secret arms pick single fields.
      return with<RequestKind::StoreBotSecret>(request, [&](const protocol::StoreBotSecretData& d) {
        return sidekick_bots::handle_store_bot_secret(state, d);
      });
    case RequestKind::ListBotSecrets:
      // Both ids are passed on for the list and for the audit, while a deletion goes by project
      // and key.
      return with<RequestKind::ListBotSecrets>(request, [&](const protocol::BotIdProjectIdData& d) {
        return sidekick_bots::handle_list_bot_secrets(state, d.bot_id, d.project_id);
      });
    case RequestKind::DeleteBotSecret:
      // a secret is the project's name alone: the bot id selects nothing
      return with<RequestKind::DeleteBotSecret>(request, [&](const protocol::DeleteBotSecretData& d) {
        return sidekick_bots::handle_delete_bot_secret(state, d.project_id, d.key);
      });
    case RequestKind::RotateBotSecret:
      return with<RequestKind::RotateBotSecret>(request, [&](const protocol::RotateBotSecretData& d) {
        return sidekick_bots::handle_rotate_bot_secret(state, d);
      });
    case RequestKind::GetBotSecretAudit:
      return with<RequestKind::GetBotSecretAudit>(request, [&](const protocol::BotIdProjectIdData& d) {
        return sidekick_bots::handle_get_bot_secret_audit(state, d.bot_id, d.project_id);
      });
    case RequestKind::ListBotContent:
      // The project and the status are passed on here; approving and rejecting below name one
      // piece of content by its id and pass no project.
      return with<RequestKind::ListBotContent>(request, [&](const protocol::ProjectIdStatusData& d) {
        return sidekick_bots::handle_list_bot_content(state, d.project_id, d.status);
      });
    case RequestKind::ApproveBotContent:
      return with<RequestKind::ApproveBotContent>(request, [&](const protocol::ApproveBotContentData& d) {
        return sidekick_bots::handle_approve_bot_content(state, d.content_id);
      });
    case RequestKind::RejectBotContent:
      // A rejection hands on a reason next to the id, an approval only the id; the same holds for
      // the tool-call decisions below.
      return with<RequestKind::RejectBotContent>(request, [&](const protocol::RejectBotContentData& d) {
        return sidekick_bots::handle_reject_bot_content(state, d.content_id, d.reason);
      });
    case RequestKind::GetBotMetrics:
      // Metrics are asked for one bot and a period, the summary below for a project without a
      // period.
      return with<RequestKind::GetBotMetrics>(request, [&](const protocol::GetBotMetricsData& d) {
        return sidekick_bots::handle_get_bot_metrics(state, d.bot_id, d.period);
      });
    case RequestKind::GetProjectBotSummary:
      return with<RequestKind::GetProjectBotSummary>(request, [&](const protocol::ProjectIdFieldsData& d) {
        return sidekick_bots::handle_get_project_bot_summary(state, d.project_id);
      });
    case RequestKind::ListPendingApprovals:
      return with<RequestKind::ListPendingApprovals>(request, [&](const protocol::ProjectIdData& d) {
        return sidekick_bots::handle_list_pending_approvals(state, d.project_id);
      });
    case RequestKind::ApproveBotToolCall:
      // call_id alone names the call, so a handler that needs its bot or project has to find them
      // from that id.
      return with<RequestKind::ApproveBotToolCall>(request, [&](const protocol::ApproveBotToolCallData& d) {
        return sidekick_bots::handle_approve_bot_tool_call(state, d.call_id);
      });
    case RequestKind::DenyBotToolCall:
      return with<RequestKind::DenyBotToolCall>(request, [&](const protocol::DenyBotToolCallData& d) {
        return sidekick_bots::handle_deny_bot_tool_call(state, d.call_id, d.reason);
      });
    // bot sessions
    case RequestKind::StartBot:
      // The five arms from here to RestartBot differ in the handler alone. Nothing here looks at
      // whether the bot is already running or paused, so a repeated or untimely request reaches
      // the handler too.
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
    // Kinds of other families end here. The default also keeps the compiler from warning about a
    // bot kind that has no arm, so a new one must be added by hand or it is answered as not
    // available.
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
