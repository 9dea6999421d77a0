#include "kid_protections/education.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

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

// What the backend took, applied here: only the limits the request gives
// change, saved at once (acknowledged limits must survive a crash, not wait
// for the 300-s save).
void apply_child_limits(DaemonState& state, const protocol::UpdateChildLimitsData& d) {
  if (state.budget_enforcer) {
    const costs::BudgetEnforcer::DefaultLimits given{d.daily_cost_limit, d.monthly_cost_limit, d.daily_token_limit,
                                                     std::nullopt};
    for (const std::string& user : {d.child_id, kDefaultUser}) state.budget_enforcer->set_given_limits(user, given);
    save_budgets(state);
  }
  if (d.daily_time_limit) state.kid_protections->set_daily_time_limit(*d.daily_time_limit);
  if (d.content_filter_level) {
    const ContentFilterLevel level = content_filter::level_from_text(*d.content_filter_level);
    state.kid_protections->set_filter_level(level);
    parent_log().info("Content filter updated to {} for child {}", content_filter::to_string(level), d.child_id);
  }
  parent_log().info("UpdateChildLimits (local): child={} cost={}/day, tokens={}/day, filter={}", d.child_id,
                    debug_form(d.daily_cost_limit), debug_form(d.daily_token_limit), debug_form(d.content_filter_level));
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
  if (auto refusal = refuse_kid_account(state)) return std::move(*refusal);
  BackendRequest request;
  request.kind = "UpdateChildLimits";
  request.target = "corvanta_daemon::handlers::parent";
  request.method = "PUT";
  request.path = fmt::format("/api/parent/children/{}/limits", http::path_segment(d.child_id));
  request.json_body = child_limits_body(d);
  request.limit = limit;
  const BackendExchange exchange = exchange_with_backend(state, request);
  switch (exchange.outcome) {
    case BackendExchange::Outcome::no_token:
      parent_log().warn("UpdateChildLimits: no auth token — nothing changed for {}", d.child_id);
      return backend_failure(exchange);
    case BackendExchange::Outcome::send_failed:
      parent_log().error("UpdateChildLimits backend PUT failed: {} — nothing changed", exchange.error);
      return backend_failure(exchange);
    case BackendExchange::Outcome::status:
      parent_log().error("UpdateChildLimits backend returned HTTP {}: {} — nothing changed", exchange.status,
                         text::cut_outside_text(exchange.body));
      return backend_failure(exchange);
    case BackendExchange::Outcome::ok: break;
  }
  parent_log().info("UpdateChildLimits: backend confirmed limits for {}", d.child_id);
  apply_child_limits(state, d);
  return WsResponse{{ResponseKind::ChildLimitsUpdated, protocol::ChildIdData{d.child_id}}};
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
  const BackendExchange exchange = exchange_with_backend(state, request);
  switch (exchange.outcome) {
    case BackendExchange::Outcome::no_token:
      parent_log().warn("ResetChildBudget: no auth token — nothing reset for {}", child_id);
      return backend_failure(exchange);
    case BackendExchange::Outcome::send_failed:
      parent_log().error("ResetChildBudget backend POST failed: {} — nothing reset", exchange.error);
      return backend_failure(exchange);
    case BackendExchange::Outcome::status:
      parent_log().error("ResetChildBudget backend returned HTTP {}: {} — nothing reset", exchange.status,
                         text::cut_outside_text(exchange.body));
      return backend_failure(exchange);
    case BackendExchange::Outcome::ok: break;
  }
  if (state.budget_enforcer) {
    state.budget_enforcer->reset_daily();
    save_budgets(state);
  }
  parent_log().info("ResetChildBudget (local): daily budget reset for child {}", child_id);
  protocol::ChildBudgetResetData result{child_id, "", 0.0};
  std::optional<std::string> reset_at;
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
