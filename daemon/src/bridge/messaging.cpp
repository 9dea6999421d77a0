// Messaging bridges, notifications and scheduling: notification bridges,
// session presence and tool-use decisions, the session event log, and the
// cron jobs, whose four arms are answered here around the scheduler.

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "bridge/handlers.h"
#include "corvanta/database/state_database.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/messaging.h"
#include "cron_scheduler/cron_scheduler.h"
#include "messaging/event_log.h"
#include "messaging/notification_bridges.h"
#include "messaging/presence.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::WsResponse;

namespace {

constexpr std::uint32_t kDefaultHistoryLimit = 50;

cron_scheduler::CronScheduler& scheduler_of(DaemonState& state) {
  if (!state.cron_scheduler) throw std::runtime_error("the cron scheduler is not set up");
  return *state.cron_scheduler;
}

WsResponse no_cron_job(const std::string& bot_id) {
  return protocol::error_response(404, fmt::format("No cron job found for bot {}", bot_id), true);
}

WsResponse ok(std::string message) {
  return WsResponse{{protocol::ResponseKind::Ok, protocol::MessageData{std::move(message)}}};
}

WsResponse cron_history(DaemonState& state, const protocol::GetCronHistoryData& d) {
  const std::uint32_t limit = d.limit.value_or(kDefaultHistoryLimit);
  // the database's limit is signed: a larger one means every row
  const std::int32_t db_limit = limit > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
                                    ? -1
                                    : static_cast<std::int32_t>(limit);
  std::vector<database::CronRunRow> rows;
  try {
    if (!state.state_db) throw database::Error("state database not open");
    rows = state.state_db->list_cron_runs(d.bot_id, db_limit);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to fetch cron history: {}", e.what()), true);
  }
  protocol::CronHistoryData history;
  history.runs.reserve(rows.size());
  for (auto& r : rows) {
    history.runs.push_back(protocol::CronRunInfo{std::move(r.id), std::move(r.bot_id), std::move(r.scheduled_at),
                                                 std::move(r.started_at), std::move(r.finished_at), std::move(r.status),
                                                 std::move(r.output_summary)});
  }
  return WsResponse{{protocol::ResponseKind::CronHistory, std::move(history)}};
}

}  // namespace

WsResponse handle_messaging(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::JoinSession:
      return with<RequestKind::JoinSession>(
          request, [&](const auto& d) { return messaging::handle_join_session(state, d.session_id, d.client_id); });
    case RequestKind::LeaveSession:
      return with<RequestKind::LeaveSession>(
          request, [&](const auto& d) { return messaging::handle_leave_session(state, d.session_id, d.client_id); });
    case RequestKind::GetPresence:
      return with<RequestKind::GetPresence>(
          request, [&](const auto& d) { return messaging::handle_get_presence(state, d.session_id); });
    case RequestKind::ApproveToolUse:
      return with<RequestKind::ApproveToolUse>(
          request, [&](const auto& d) { return messaging::handle_approve_tool_use(state, d.approval_id, d.client_id); });
    case RequestKind::RejectToolUse:
      return with<RequestKind::RejectToolUse>(request, [&](const auto& d) {
        return messaging::handle_reject_tool_use(state, d.approval_id, d.client_id, d.reason);
      });
    case RequestKind::GetEventDetail:
      return with<RequestKind::GetEventDetail>(request, [&](const auto& d) {
        return messaging::handle_get_event_detail(state.changelog_store.get(), d.event_id);
      });
    case RequestKind::ExportSessionEvents:
      return with<RequestKind::ExportSessionEvents>(request, [&](const auto& d) {
        return messaging::handle_export_session_events(state.state_db.get(), d.session_id, d.format);
      });
    case RequestKind::ReplaySession:
      return with<RequestKind::ReplaySession>(
          request, [&](const auto& d) { return messaging::handle_replay_session(state, d.session_id); });
    case RequestKind::UndoEvents:
      return with<RequestKind::UndoEvents>(request, [&](const auto& d) {
        return messaging::handle_undo_events(state.state_db.get(), d.session_id, d.count);
      });
    case RequestKind::ListCronJobs:
      return WsResponse{{protocol::ResponseKind::CronJobs, protocol::CronJobsData{scheduler_of(state).list_jobs()}}};
    case RequestKind::GetCronHistory:
      return with<RequestKind::GetCronHistory>(request, [&](const auto& d) { return cron_history(state, d); });
    case RequestKind::ToggleCronJob:
      return with<RequestKind::ToggleCronJob>(request, [&](const auto& d) {
        const auto enabled = scheduler_of(state).toggle(d.bot_id);
        if (!enabled) return no_cron_job(d.bot_id);
        return ok(fmt::format("Cron job {} toggled to enabled={}", d.bot_id, *enabled));
      });
    case RequestKind::TriggerCronJob:
      return with<RequestKind::TriggerCronJob>(request, [&](const auto& d) {
        if (!scheduler_of(state).trigger(d.bot_id)) return no_cron_job(d.bot_id);
        return ok(fmt::format("Cron run triggered for bot {}", d.bot_id));
      });
    case RequestKind::ConfigureNotificationBridge:
      return with<RequestKind::ConfigureNotificationBridge>(request, [&](const auto& d) {
        return messaging::handle_configure_notification_bridge(state, d.platform, d.config);
      });
    case RequestKind::RemoveNotificationBridge:
      return with<RequestKind::RemoveNotificationBridge>(
          request, [&](const auto& d) { return messaging::handle_remove_notification_bridge(state, d.platform); });
    case RequestKind::TestNotificationBridge:
      return with<RequestKind::TestNotificationBridge>(
          request, [&](const auto& d) { return messaging::handle_test_notification_bridge(state, d.platform); });
    case RequestKind::ListNotificationBridges: return messaging::handle_list_notification_bridges(state);
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
