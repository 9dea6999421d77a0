/*
 * Answers diagnostics and performance requests with JSON built from the orchestration database and
 * the cost tracker in DaemonState, and stores ratings in the separate state database. The report
 * handlers collect their values through session_count and cost_summary, which fall back to zero or
 * a default summary when their source is absent, and hand the members to data() for wrapping. The
 * export returns formatted text instead and so builds its own response. Ledger reads take the
 * tracker's mutex, and turning the results into JSON happens after its release.
 */
#include "handlers/diagnostics/diagnostics.h"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvanta/database/state_database.h"
#include "corvanta/json/value.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/session.h"
#include "corvanta/text/rfc3339.h"
#include "costs/ledger.h"
#include "costs/summaries.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::diagnostics {

using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::diagnostics"); }

// An absent string still yields a value, so the member stays in the answer and its shape does not
// depend on the request.
json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// 0 when the sessions cannot be listed.
std::uint64_t session_count(DaemonState& state, const std::optional<std::string>& project_path) {
  // A missing database and a failed listing both count as 0, so the rest of the report can still
  // be sent. Clients cannot tell this from having no sessions.
  if (!state.orchestration_db) return 0;
  try {
    return persistence::list_orch_sessions(*state.orchestration_db, project_path).size();
  } catch (const std::exception&) {
    return 0;
  }
}

// The whole ledger's summary; the lock is held only while summing.
json::Value cost_summary(DaemonState& state) {
  costs::CostSummary summary;
  // Without a tracker the default summary is written, which gives clients the same structure as a
  // real one.
  if (state.cost_tracker) {
    std::lock_guard lock(state.cost_tracker->mutex);
    summary = costs::summarize_cost_entries(state.cost_tracker->entries);
  }
  return costs::write_cost_summary_value(summary);
}

// Takes the members by value so they can be moved into the document, which is put in canonical
// form before it is wrapped.
WsResponse data(ResponseKind kind, json::Object members) {
  return WsResponse{{kind, protocol::DataData{json::canonical(json::Value(std::move(members)))}}};
}

}  // namespace

// The count, the costs and the time are read one after another, not under a common lock, so they
// can differ by whatever changes in between. The costs cover the whole ledger even when a project
// is given.
WsResponse handle_get_diagnostics(DaemonState& state, const std::optional<std::string>& project_id) {
  const std::uint64_t count = session_count(state, project_id);
  return data(ResponseKind::DiagnosticsResult, {{"project_id", optional_text(project_id)},
                                                {"session_count", count},
                                                {"cost_snapshot", cost_summary(state)},
                                                {"generated_at", text::now_rfc3339(text::kPlusZero)}});
}

WsResponse handle_export_diagnostics(DaemonState& state, const std::string& format) {
  const std::uint64_t count = session_count(state, std::nullopt);
  const json::Value document =
      json::canonical(json::Value(json::Object{{"generated_at", text::now_rfc3339(text::kPlusZero)},
                                               {"session_count", count},
                                               {"cost_summary", cost_summary(state)}}));
  // The match is exact: "JSON" is answered with a 400 error.
  if (format != "json")
    return protocol::error_response(400, fmt::format("Unsupported diagnostics export format: {}", format), true);
  try {
    return WsResponse{{ResponseKind::DiagnosticsExportResult,
                       protocol::ContentFormatData{json::pretty_text(json::to_string(document)), "json"}}};
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to serialise diagnostics: {}", e.what()), true);
  }
}

WsResponse handle_rate_response(DaemonState& state, const protocol::RateResponseData& r) {
  // Session "s1" and message "m4" give "rating:s1:m4", so rating the same message again uses the
  // same key.
  const std::string key = fmt::format("rating:{}:{}", r.session_id, r.message_id);
  const std::string value =
      json::to_string(json::Value(json::Object{{"rated_at", text::now_rfc3339(text::kPlusZero)}, {"rating", r.rating}}));
  try {
    // Thrown inside the try so that a closed database and a failed write reach the client through
    // the same 500 response.
    if (!state.state_db) throw std::runtime_error("the state database is not open");
    state.state_db->set_setting(key, value);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to save rating: {}", e.what()), true);
  }
  lg().info("Rated response in session {} message {}: {}", r.session_id, r.message_id, r.rating);
  return WsResponse{{ResponseKind::ResponseRated, protocol::SuccessData{true}}};
}

WsResponse handle_get_quality_scores(const std::optional<std::string>& project_id) {
  // The closing colon keeps a prefix for "p1" from also matching "rating:p10:". Without an id the
  // prefix covers every rating key.
  const std::string prefix = project_id ? fmt::format("rating:{}:", *project_id) : std::string("rating:");
  // The totals are constants; no rating is read here.
  return data(ResponseKind::QualityScoresResult,
              {{"project_id", optional_text(project_id)},
               {"total_rated", 0},
               {"positive", 0},
               {"negative", 0},
               {"score", json::Value()},
               {"prefix_used", prefix},
               {"note", "Quality scores are aggregated client-side from individual ratings"}});
}

WsResponse handle_get_agent_performance(DaemonState& state, const std::optional<std::string>& project_id) {
  // Stays empty without a tracker, so the report then has no daily figures but still states its
  // period.
  std::vector<costs::DailyCost> days;
  if (state.cost_tracker) {
    std::lock_guard lock(state.cost_tracker->mutex);
    days = costs::daily_costs(*state.cost_tracker, kPerformanceDays);
  }
  return data(ResponseKind::AgentPerformanceResult, {{"project_id", optional_text(project_id)},
                                                     {"period_days", kPerformanceDays},
                                                     {"aggregates", costs::write_daily_cost_value(days)}});
}

// The summary is the same one that diagnostics sends as its cost snapshot, here with only the time
// beside it.
WsResponse handle_get_model_performance(DaemonState& state) {
  return data(ResponseKind::ModelPerformanceResult,
              {{"generated_at", text::now_rfc3339(text::kPlusZero)}, {"summary", cost_summary(state)}});
}

}  // namespace corvanta::daemon::handlers::diagnostics
