/*
 * Answers client requests about bot output by running SQL on the orchestration database and
 * mapping the rows to protocol values. The list handlers share one shape: build the statement,
 * bind, collect through a row mapper, and turn a store error into a failure answer. The mappers
 * read columns by position, so each SELECT and its mapper must change together. Decisions on tool
 * calls take another path, because they must reach the waiting run in memory before they are
 * recorded in the database.
 */
#include "sidekick_bots/content.h"

#include <chrono>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "corvanta/bots/bot_config.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/bot_store.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/row_values.h"
#include "corvanta/protocol/bots.h"
#include "sidekick_bots/sessions.h"
#include "sidekick_bots/store_access.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::sidekick_bots {
namespace {

using protocol::WsResponse;

// Refuses a negative number because the cast would turn -1 into 18446744073709551615 and show it
// as a real count.
std::uint64_t counter(const SQLite::Statement& row, int index) {
  const std::int64_t n = sqlite::int64(row, index);
  if (n < 0) throw sqlite::ColumnError(fmt::format("column {}: a negative count", index));
  return static_cast<std::uint64_t>(n);
}

std::optional<protocol::BotContentWire> content_of(const SQLite::Statement& row) {
  protocol::BotContentWire c;
  c.id = sqlite::int64(row, 0);
  c.bot_id = sqlite::text(row, 1);
  c.project_id = sqlite::text(row, 2);
  c.platform = sqlite::text(row, 3);
  c.title = sqlite::optional_text(row, 4);
  c.body = sqlite::text(row, 5);
  // NULL leaves media unset, while a text that does not read as a list of strings gives an empty
  // list; neither one hides the item.
  if (auto media = sqlite::optional_text(row, 6))
    c.media = persistence::read_string_list(*media).value_or(std::vector<std::string>{});
  c.status = std::string(bots::content_status_display(bots::content_status_from_column(sqlite::text(row, 7))));
  // A schedule time that is absent or does not read stays unset, so the item looks unscheduled
  // instead of getting an invented time.
  if (auto at = persistence::stored_time_or_none(sqlite::optional_text(row, 8)))
    c.scheduled_at = persistence::format_utc_time(*at);
  // Unlike scheduled_at, this member has to hold a time, so the current time stands in when the
  // stored text gives none.
  c.created_at = persistence::format_utc_time(persistence::stored_time_or_now(sqlite::text(row, 9)));
  c.reviewed_by = sqlite::optional_text(row, 10);
  return c;
}

// Indexes 0 to 9 follow the SELECT in handle_get_bot_metrics. The counts go through counter(), so
// one negative column throws for the row instead of sending a wrapped number.
std::optional<protocol::BotMetricsEntry> metrics_of(const SQLite::Statement& row) {
  protocol::BotMetricsEntry m;
  m.bot_id = sqlite::text(row, 0);
  m.period = sqlite::text(row, 1);
  m.period_start = sqlite::text(row, 2);
  m.tokens_used = counter(row, 3);
  m.cost_usd = sqlite::real(row, 4);
  m.tool_calls = counter(row, 5);
  m.messages_sent = counter(row, 6);
  m.content_generated = counter(row, 7);
  m.errors = counter(row, 8);
  m.uptime_seconds = counter(row, 9);
  return m;
}

std::optional<protocol::PendingToolCall> pending_of(const SQLite::Statement& row) {
  protocol::PendingToolCall p;
  p.call_id = sqlite::text(row, 0);
  p.bot_id = sqlite::text(row, 1);
  p.bot_name = sqlite::text(row, 2);
  p.tool_name = sqlite::text(row, 3);
  auto args = json::parse(sqlite::text(row, 4));
  // Arguments that do not parse leave args at its default; the call is still listed, so a user can
  // decide it.
  if (args.ok()) p.args = std::move(args.value());
  p.requested_at = persistence::stored_time_or_now(sqlite::text(row, 5));
  return p;
}

// The content status a filter names, as the column holds it.
std::string stored_status(const std::string& filter) {
  // A filter that already is a JSON string passes unchanged, and everything else gets quotes:
  // approved becomes "approved", and "approved" with its quotes stays as it is. A bare 42 parses
  // as JSON but is no string, so it is quoted too.
  if (auto v = json::parse(filter); v.ok() && v->is_string()) return filter;
  std::string quoted;
  json::write_string(quoted, filter);
  return quoted;
}

}  // namespace

WsResponse handle_list_bot_content(DaemonState& state, const std::string& project_id,
                                   const std::optional<std::string>& status) {
  try {
    auto conn = persistence::get_connection(store::orchestration_db(state));
    // The inner block turns SQLite's exceptions into OrchError, so the outer catch can answer for
    // the connection and the query alike. The other handlers that run SQL here nest their blocks
    // for the same reason.
    try {
      std::string sql =
          "SELECT id, bot_id, project_id, platform, title, body, media_json, status, scheduled_at, created_at, "
          "reviewed_by FROM sidekick_content WHERE project_id = ?1";
      // Two placeholders serve the draft case, which has two spellings in the column. For other
      // statuses both get the same text, and a repeated value in IN still matches a row once.
      if (status) sql += " AND status IN (?2, ?3)";
      sql += " ORDER BY created_at DESC";
      SQLite::Statement rows(*conn, sql);
      rows.bind(1, project_id);
      if (status) {
        const std::string quoted = stored_status(*status);
        rows.bind(2, quoted);
        // an item never reviewed holds the column's default, the bare word
        rows.bind(3, quoted == "\"draft\"" ? std::string("draft") : quoted);
      }
      auto items = store::collect<protocol::BotContentWire>(rows, content_of);
      return WsResponse{{protocol::ResponseKind::BotContentList, protocol::BotContentListData{std::move(items)}}};
    } catch (const SQLite::Exception& e) {
      throw persistence::error_from_sqlite(e);
    }
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to list content", e);
  }
}

WsResponse handle_approve_bot_content(DaemonState& state, std::int64_t content_id) {
  try {
    // False means that no content has this id, which is an answer of its own and not a store
    // failure; only an exception takes the path below.
    if (!persistence::review_bot_content(store::orchestration_db(state), content_id, bots::ContentStatus::Approved))
      return protocol::error_response(404, fmt::format("Content {} not found", content_id), false);
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to approve content", e);
  }
  return protocol::ok_response(fmt::format("Content {} approved", content_id));
}

WsResponse handle_reject_bot_content(DaemonState& state, std::int64_t content_id,
                                     const std::optional<std::string>& reason) {
  try {
    if (!persistence::review_bot_content(store::orchestration_db(state), content_id, bots::ContentStatus::Rejected))
      return protocol::error_response(404, fmt::format("Content {} not found", content_id), false);
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to reject content", e);
  }
  // The reason goes into the answer's text and nowhere else: for item 7 and the reason "off topic"
  // the client reads "Content 7 rejected: off topic".
  return protocol::ok_response(
      fmt::format("Content {} rejected{}", content_id, reason ? fmt::format(": {}", *reason) : std::string()));
}

WsResponse handle_get_bot_metrics(DaemonState& state, const std::string& bot_id,
                                  const std::optional<std::string>& period) {
  try {
    auto conn = persistence::get_connection(store::orchestration_db(state));
    try {
      SQLite::Statement rows(*conn,
                             "SELECT bot_id, period, period_start, tokens_used, cost_usd, tool_calls, messages_sent, "
                             "content_generated, errors, uptime_seconds FROM sidekick_metrics "
                             "WHERE bot_id = ?1 AND period = ?2 ORDER BY period_start ASC");
      rows.bind(1, bot_id);
      // The period is compared as given, so a kind that no row holds yields an empty list and not
      // an error.
      rows.bind(2, period.value_or("daily"));
      auto metrics = store::collect<protocol::BotMetricsEntry>(rows, metrics_of);
      return WsResponse{{protocol::ResponseKind::BotMetrics, protocol::BotMetricsData{std::move(metrics)}}};
    } catch (const SQLite::Exception& e) {
      throw persistence::error_from_sqlite(e);
    }
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to get bot metrics", e);
  }
}

WsResponse handle_get_project_bot_summary(DaemonState& state, const std::string& project_id) {
  protocol::ProjectBotSummaryData summary{};
  try {
    // The counts come from this read and the day's sums from a second one further down, so a
    // change between the two may show in only one of them.
    for (const auto& bot : persistence::list_project_bots(store::orchestration_db(state), project_id)) {
      switch (bot.status) {
        case bots::BotStatus::Starting:
        case bots::BotStatus::Running: ++summary.active_count; break;
        case bots::BotStatus::Paused: ++summary.paused_count; break;
        case bots::BotStatus::Failed: ++summary.failed_count; break;
        // Bots in other states, such as Configured, are counted nowhere, so the three counts can
        // add up to less than the number of the project's bots.
        default: break;
      }
    }
    auto conn = persistence::get_connection(store::orchestration_db(state));
    try {
      // the day's rows of the bot sessions ("daily", the period starting on
      // today's UTC date, as a date or a time of that date)
      const std::string today =
          date::format("%Y-%m-%d", std::chrono::floor<date::days>(std::chrono::system_clock::now()));
      SQLite::Statement q(
          *conn,
          "SELECT COALESCE(SUM(m.cost_usd), 0.0), COALESCE(SUM(m.tokens_used), 0) FROM sidekick_metrics m "
          "JOIN sidekick_bots b ON b.id = m.bot_id WHERE b.project_id = ?1 AND m.period = 'daily' "
          "AND substr(m.period_start, 1, 10) = ?2");
      q.bind(1, project_id);
      q.bind(2, today);
      // An aggregate without GROUP BY gives one row even when nothing matches. SUM is then NULL,
      // which COALESCE turns into zero, so a project without metrics shows 0 cost and 0 tokens.
      if (q.executeStep()) {
        summary.total_cost_today_usd = q.getColumn(0).getDouble();
        const std::int64_t tokens = q.getColumn(1).getInt64();
        // A sum below zero is shown as 0, because the unsigned cast would make it a huge number.
        summary.total_tokens_today = tokens > 0 ? static_cast<std::uint64_t>(tokens) : 0;
      }
    } catch (const SQLite::Exception& e) {
      throw persistence::error_from_sqlite(e);
    }
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to get bot summary", e);
  }
  return WsResponse{{protocol::ResponseKind::ProjectBotSummary, summary}};
}

WsResponse handle_list_pending_approvals(DaemonState& state, const std::optional<std::string>& project_id) {
  try {
    auto conn = persistence::get_connection(store::orchestration_db(state));
    try {
      std::string sql =
          "SELECT tc.call_id, tc.bot_id, b.name, tc.tool_name, tc.args_json, tc.requested_at FROM sidekick_tool_calls tc "
          "JOIN sidekick_bots b ON b.id = tc.bot_id WHERE tc.status = 'pending' AND tc.requires_approval = 1";
      if (project_id) sql += " AND b.project_id = ?1";
      sql += " ORDER BY tc.requested_at ASC";
      SQLite::Statement rows(*conn, sql);
      // Must follow the same condition as the clause above: binding ?1 in a statement that has no
      // such parameter is an error in SQLite.
      if (project_id) rows.bind(1, *project_id);
      auto approvals = store::collect<protocol::PendingToolCall>(rows, pending_of);
      return WsResponse{{protocol::ResponseKind::PendingApprovals, protocol::PendingApprovalsData{std::move(approvals)}}};
    } catch (const SQLite::Exception& e) {
      throw persistence::error_from_sqlite(e);
    }
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to list pending approvals", e);
  }
}

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::sidekick"); }

// A decision goes to the bot's call that waits for it first (its run goes
// on at once), then into the call's row; a call that stopped waiting, or
// was decided already, takes none.
WsResponse decide_bot_tool_call(DaemonState& state, const std::string& call_id, bool approved,
                                const std::optional<std::string>& reason) {
  const char* verb = approved ? "approve" : "deny";
  const char* said = approved ? "approved" : "denied";
  std::optional<json::Value> result;
  // Only a given reason produces a result value, {"error": reason}. An approval passes none, so
  // its row is decided without one.
  if (reason) {
    json::Member error;
    error.name = "error";
    error.value = json::Value(*reason);
    result = json::Value(json::Object{std::move(error)});
  }
  // Three outcomes steer the rest: delivered means a waiting call took the reply, gone means it
  // stopped waiting, and none means no session knows the call. Without a session registry it is
  // none, and the row alone decides.
  const Delivery delivery = state.bot_sessions
                                ? deliver_decision(*state.bot_sessions, call_id, agent::ApprovalReply{approved, reason})
                                : Delivery::none;
  // Returns before the row is touched, so a decision that no run will act on is not recorded as
  // made.
  if (delivery == Delivery::gone)
    return protocol::error_response(409, fmt::format("Tool call {} no longer waits for a decision", call_id), false);
  try {
    const std::optional<std::string> was =
        persistence::decide_pending_bot_tool_call(store::orchestration_db(state), call_id, said, result);
    // No value means that the pending row took the decision. An empty text means there is no such
    // row, hence 404, and other text is the earlier decision, hence 409. After a delivery the
    // row's state no longer matters, since the run already goes on with this reply.
    if (was && delivery == Delivery::none) {
      if (was->empty()) return protocol::error_response(404, fmt::format("Tool call {} not found", call_id), false);
      return protocol::error_response(409, fmt::format("Tool call {} was decided already: {}", call_id, *was), false);
    }
  } catch (const persistence::OrchError& e) {
    // the waiting call has its decision; only the row missed it
    if (delivery != Delivery::delivered)
      return store::failed(approved ? "Failed to approve tool call" : "Failed to deny tool call", e);
    lg().warn("The decision to {} tool call {} was not stored: {}", verb, call_id, e.what());
  }
  return protocol::ok_response(fmt::format("Tool call {} {}", call_id, said));
}

}  // namespace

WsResponse handle_approve_bot_tool_call(DaemonState& state, const std::string& call_id) {
  return decide_bot_tool_call(state, call_id, true, std::nullopt);
}

WsResponse handle_deny_bot_tool_call(DaemonState& state, const std::string& call_id,
                                     const std::optional<std::string>& reason) {
  return decide_bot_tool_call(state, call_id, false, reason);
}

}  // namespace corvanta::daemon::sidekick_bots
