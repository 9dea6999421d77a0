#pragma once
// What a project's bots produce and what is decided about it: generated
// content and its review, per-period metrics, the project summary, and the
// tool calls that wait for a user's decision. Rows come from the bot
// sessions; these handlers read them and record decisions. Every call
// blocks: run it on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>

#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::sidekick_bots {

// BotContentList of the project, newest first; `status` names a status
// ("approved" or "\"approved\""; "draft" also finds the column's unquoted
// default).
protocol::WsResponse handle_list_bot_content(DaemonState& state, const std::string& project_id,
                                             const std::optional<std::string>& status);
// Ok "Content {} approved" / "Content {} rejected[: reason]", or 404
// "Content {} not found". The reason is not stored.
protocol::WsResponse handle_approve_bot_content(DaemonState& state, std::int64_t content_id);
protocol::WsResponse handle_reject_bot_content(DaemonState& state, std::int64_t content_id,
                                               const std::optional<std::string>& reason);

// BotMetrics: the bot's rows of the period kind ("daily" when none), oldest
// period first.
protocol::WsResponse handle_get_bot_metrics(DaemonState& state, const std::string& bot_id,
                                            const std::optional<std::string>& period);

// ProjectBotSummary: bots starting or running, paused, failed; cost and
// tokens of the project's bots' "daily" metric rows of the current UTC day.
protocol::WsResponse handle_get_project_bot_summary(DaemonState& state, const std::string& project_id);

// PendingApprovals: pending calls that need approval, of bots that exist
// (of the project's bots when given), oldest first.
protocol::WsResponse handle_list_pending_approvals(DaemonState& state, const std::optional<std::string>& project_id);
// Ok "Tool call {} approved" / "Tool call {} denied", or 404 "Tool call {}
// not found". A denial's reason is stored as {"error": reason}.
protocol::WsResponse handle_approve_bot_tool_call(DaemonState& state, const std::string& call_id);
protocol::WsResponse handle_deny_bot_tool_call(DaemonState& state, const std::string& call_id,
                                               const std::optional<std::string>& reason);

}  // namespace corvanta::daemon::sidekick_bots
