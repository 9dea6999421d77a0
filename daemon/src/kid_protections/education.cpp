#include "kid_protections/education.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <functional>

#include <fmt/format.h>

#include "corvanta/database/state_database.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/education.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/utf8.h"
#include "costs/budget_enforcer.h"
#include "kid_protections/kid_protections.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::kid_protections {

using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

constexpr std::string_view kPendingChildLimitsKey = "pending_child_limits";

spdlog::logger& edu_log() { return log::logger("corvanta_daemon::handlers::edu"); }
spdlog::logger& parent_log() { return log::logger("corvanta_daemon::handlers::parent"); }

constexpr std::uint64_t kDefaultDailyTokens = 1'000'000;
const std::string kDefaultUser(kDefaultBudgetUser);

// A value as the local log line shows it: Some(2.5), None, Some("strict").
template <class T>
std::string debug_form(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    std::string quoted;
    json::write_string(quoted, *v);
    return fmt::format("Some({})", quoted);
  } else if constexpr (std::is_floating_point_v<T>) {
    std::string number;
    json::write_double(number, *v);
    if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
    return fmt::format("Some({})", number);
  } else {
    return fmt::format("Some({})", *v);
  }
}

// A kid or student account must not lift its own limits.
std::optional<WsResponse> refuse_kid_account(DaemonState& state) {
  const auto profile = state.kid_protections->account_profile();
  if (!profile || !is_kid_account(*profile)) return std::nullopt;
  return protocol::error_response(403, "Parental controls cannot be changed from a kid or student account", false);
}

// The limits applied here, before the backend is asked: a child's machine
// never waits on a service to be protected. Every cap the request leaves
// out is cleared (the parent lifted it), the filter level changes only when
// given; saved at once (limits must survive a crash, not wait for the 300-s
// save).
void apply_child_limits(DaemonState& state, const protocol::UpdateChildLimitsData& d) {
  if (state.budget_enforcer) {
    const costs::BudgetEnforcer::DefaultLimits given{d.daily_cost_limit, d.monthly_cost_limit, d.daily_token_limit,
                                                     std::nullopt};
    for (const std::string& user : {d.child_id, kDefaultUser}) state.budget_enforcer->set_all_limits(user, given);
    save_budgets(state);
  }
  state.kid_protections->set_daily_time_limit(d.daily_time_limit);
  if (d.content_filter_level) {
    const ContentFilterLevel level = content_filter::level_from_text(*d.content_filter_level);
    state.kid_protections->set_filter_level(level);
    parent_log().info("Content filter updated to {} for child {}", content_filter::to_string(level), d.child_id);
  }
  parent_log().info("UpdateChildLimits (local): child={} cost={}/day, tokens={}/day, filter={}", d.child_id,
                    debug_form(d.daily_cost_limit), debug_form(d.daily_token_limit), debug_form(d.content_filter_level));
}

// The limits each child waits to have sent, child id to the body the
// backend did not take yet, kept in the state database so that the next
// start or sync pass sends them again.
json::Object parse_pending(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) {
    parent_log().warn("Unreadable pending child limits dropped: {}", doc ? "not an object" : doc.error().to_string());
    return {};
  }
  return doc->as_object();
}

// Changes the pending limits in one transaction of the settings table;
// `change` returns false to leave them as they are.
void change_pending(DaemonState& state, const std::function<bool(json::Object&)>& change) {
  if (!state.state_db) return;
  state.state_db->update_setting(kPendingChildLimitsKey,
                                 [&](const std::optional<std::string>& text) -> std::optional<std::string> {
                                   json::Object pending = parse_pending(text);
                                   if (!change(pending)) return std::nullopt;
                                   return json::to_string(json::Value(pending));
                                 });
}

// Marks (body given) or clears the child's pending limits; a store that
// cannot be written is logged, the limits here hold all the same.
void mark_pending(DaemonState& state, const std::string& child_id, const std::optional<std::string>& body) {
  try {
    change_pending(state, [&](json::Object& pending) {
      std::erase_if(pending, [&](const auto& member) { return member.name == child_id; });
      if (body) pending.push_back({child_id, json::Value(*body)});
      return true;
    });
  } catch (const std::exception& e) {
    parent_log().warn("Could not keep the pending limits of {}: {}", child_id, e.what());
  }
}

// The failure's text of an exchange the backend did not take (none when
// it took it), logged with what holds here all the same.
std::optional<std::string> failure_of(const BackendExchange& exchange, std::string_view kind, std::string_view kept) {
  if (exchange.outcome == BackendExchange::Outcome::ok) return std::nullopt;
  std::string text = backend_failure_text(exchange);
  parent_log().error("{}: {} — {}", kind, text, kept);
  return text;
}

// The PUT of a child's limits; the failure's text, none when the backend
// took them (its caller says so once the pending copy is cleared, so that
// the line follows what it tells).
std::optional<std::string> send_child_limits(DaemonState& state, const std::string& child_id, const std::string& body,
                                             std::chrono::milliseconds limit) {
  BackendRequest request;
  request.kind = "UpdateChildLimits";
  request.target = "corvanta_daemon::handlers::parent";
  request.method = "PUT";
  request.path = fmt::format("/api/parent/children/{}/limits", http::path_segment(child_id));
  request.json_body = body;
  request.limit = limit;
  return failure_of(exchange_with_backend(state, request), "UpdateChildLimits",
                    fmt::format("local limits applied, kept to send for {}", child_id));
}

void log_confirmed(const std::string& child_id) {
  parent_log().info("UpdateChildLimits: backend confirmed limits for {}", child_id);
}

}  // namespace

WsResponse handle_set_edu_mode(DaemonState& state, const std::string& session_id, bool enabled,
                               const std::string& frequency) {
  edu_log().info("Edu mode set for session {}: enabled={}, frequency={}", session_id, enabled, frequency);
  if (enabled) state.kid_protections->set_filter_level(ContentFilterLevel::Strict);
  return WsResponse{{ResponseKind::EduModeSet, protocol::SetEduModeData{session_id, enabled, frequency}}};
}

WsResponse handle_check_budget(DaemonState& state, double estimated_cost_usd) {
  protocol::BudgetCheckResultData result{true, std::nullopt, std::numeric_limits<double>::max()};
  if (state.budget_enforcer) {
    const costs::BudgetCheckOutcome outcome = state.budget_enforcer->check_budget(kDefaultUser, estimated_cost_usd);
    result.allowed = outcome.allowed;
    result.reason = outcome.reason;
    result.remaining_usd = std::min(outcome.remaining_daily_usd, outcome.remaining_monthly_usd);
  }
  return WsResponse{{ResponseKind::BudgetCheckResult, std::move(result)}};
}

WsResponse handle_get_kids_budget_status(DaemonState& state) {
  protocol::KidsBudgetStatusData result{kDefaultDailyTokens, 0, kDefaultDailyTokens, 0.0};
  if (state.budget_enforcer) {
    if (const auto status = state.budget_enforcer->get_budget_status(kDefaultUser)) {
      result.daily_limit_tokens = status->daily_token_limit.value_or(kDefaultDailyTokens);
      result.used_tokens = status->daily_tokens_used;
      result.remaining_tokens =
          result.used_tokens > result.daily_limit_tokens ? 0 : result.daily_limit_tokens - result.used_tokens;
      result.cost_usd = status->daily_spent_usd;
    }
  }
  return WsResponse{{ResponseKind::KidsBudgetStatusResult, std::move(result)}};
}

std::string child_limits_body(const protocol::UpdateChildLimitsData& d) {
  std::string out = "{";
  auto key = [&](std::string_view name) {
    if (out.size() > 1) out += ',';
    json::write_string(out, name);
    out += ':';
  };
  if (d.content_filter_level) {
    key("content_filter_level");
    json::write_string(out, *d.content_filter_level);
  }
  if (d.daily_cost_limit) {
    key("daily_cost_limit_usd");
    json::write_double(out, *d.daily_cost_limit);
  }
  if (d.daily_time_limit) {
    key("daily_time_limit_minutes");
    out += std::to_string(*d.daily_time_limit);
  }
  if (d.monthly_cost_limit) {
    key("monthly_cost_limit_usd");
    json::write_double(out, *d.monthly_cost_limit);
  }
  out += '}';
  return out;
}

WsResponse handle_update_child_limits(DaemonState& state, const protocol::UpdateChildLimitsData& d,
                                      std::chrono::milliseconds limit) {
  // the account is checked before anything changes: a kid account's own
  // change never reaches the machine, whatever the backend would say
  if (auto refusal = refuse_kid_account(state)) return std::move(*refusal);
  apply_child_limits(state, d);
  const std::string body = child_limits_body(d);
  std::optional<std::string> failure = send_child_limits(state, d.child_id, body, limit);
  // a later change replaces what waits; a taken one clears it
  mark_pending(state, d.child_id, failure ? std::optional<std::string>(body) : std::nullopt);
  if (!failure) log_confirmed(d.child_id);
  return WsResponse{{ResponseKind::ChildLimitsUpdated, protocol::ChildLimitsUpdatedData{d.child_id, std::move(failure)}}};
}

void retry_pending_child_limits(DaemonState& state) {
  json::Object pending;
  try {
    if (state.state_db) pending = parse_pending(state.state_db->get_setting(kPendingChildLimitsKey));
  } catch (const std::exception& e) {
    parent_log().warn("Could not read the pending child limits: {}", e.what());
    return;
  }
  for (const json::Member& m : pending) {
    const std::string& child_id = m.name;
    const json::Value& body = m.value;
    if (!body.is_string()) continue;
    if (send_child_limits(state, child_id, body.as_string(), std::chrono::milliseconds{0})) continue;
    try {
      // cleared only when what was sent is still what waits: a change made
      // meanwhile is sent by its own pass
      change_pending(state, [&](json::Object& now) {
        return std::erase_if(now, [&](const json::Member& w) {
                 return w.name == child_id && w.value.is_string() && w.value.as_string() == body.as_string();
               }) > 0;
      });
    } catch (const std::exception& e) {
      parent_log().warn("Could not clear the pending limits of {}: {}", child_id, e.what());
    }
    log_confirmed(child_id);
  }
}

WsResponse handle_reset_child_budget(DaemonState& state, const std::string& child_id, std::chrono::milliseconds limit) {
  if (auto refusal = refuse_kid_account(state)) return std::move(*refusal);
  BackendRequest request;
  request.kind = "ResetChildBudget";
  request.target = "corvanta_daemon::handlers::parent";
  request.method = "POST";
  request.path = fmt::format("/api/parent/children/{}/reset-budget", http::path_segment(child_id));
  request.empty_body = true;
  request.limit = limit;
  if (state.budget_enforcer) {
    state.budget_enforcer->reset_daily();
    save_budgets(state);
  }
  parent_log().info("ResetChildBudget (local): daily budget reset for child {}", child_id);
  protocol::ChildBudgetResetData result{child_id, "", 0.0, std::nullopt};
  std::optional<std::string> reset_at;
  const BackendExchange exchange = exchange_with_backend(state, request);
  result.backend_error =
      failure_of(exchange, "ResetChildBudget", fmt::format("local reset still applied for {}", child_id));
  if (result.backend_error) {
    result.reset_at = text::now_rfc3339(text::kPlusZero);
    return WsResponse{{ResponseKind::ChildBudgetReset, std::move(result)}};
  }
  // the payload under "data" or at the top; a 2xx answer that is not JSON
  // or lacks the fields still counts as the reset, with the local values
  if (auto doc = json::parse(exchange.body); !doc) {
    parent_log().error("ResetChildBudget JSON parse error: {}", doc.error().to_string());
  } else {
    const json::Value& payload = payload_of(*doc);
    const json::Value* given = payload.is_object() ? payload.find("resetAt") : nullptr;
    if (given != nullptr && given->is_string()) reset_at = given->as_string();
    result.previous_spent = amount_member(payload, "previousSpent");
    parent_log().info("ResetChildBudget: backend confirmed reset for {} (prev: ${:.4f})", child_id,
                      result.previous_spent);
  }
  result.reset_at = reset_at.value_or(text::now_rfc3339(text::kPlusZero));
  return WsResponse{{ResponseKind::ChildBudgetReset, std::move(result)}};
}

}  // namespace corvanta::daemon::kid_protections
