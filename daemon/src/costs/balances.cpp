// Plan limits, token and credit balances, and the cost sync to the billing
// service.

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "costs/budget_enforcer.h"
#include "costs/handlers.h"
#include "corvanta/http/status.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/http/client.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/costs.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/text/utf8.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::costs {
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::costs"); }

constexpr double kDefaultMonthlyLimitUsd = 100.0;
constexpr double kDefaultMonthlyTokens = 10'000'000.0;
constexpr std::uint64_t kBillingCacheSeconds = 300;
constexpr std::string_view kOwnUser = "default";

// Input plus output tokens of the entries of the current UTC month, and
// their cost.
struct MonthTotals {
  std::uint64_t tokens = 0;
  double cost_usd = 0.0;
};
MonthTotals month_totals(CostTracker& tracker) {
  std::lock_guard lock(tracker.mutex);
  const std::uint64_t since = month_start(tracker.now_unix_secs());
  MonthTotals t;
  for (const CostEntry& e : tracker.entries) {
    if (e.timestamp < since) continue;
    t.tokens += e.input_tokens + e.output_tokens;
    t.cost_usd += e.cost_usd;
  }
  return t;
}

double number_member(const json::Value& record, std::string_view name) {
  const json::Value* v = record.find_last(name);
  return v != nullptr && v->is_number() ? v->to_f64() : 0.0;
}

}  // namespace

CloudBillingCache::CloudBillingCache(std::shared_ptr<const runtime::Clock> c)
    : clock(c ? std::move(c) : std::make_shared<runtime::SystemClock>()) {}

std::uint64_t CloudBillingCache::now_unix_secs() const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string backend_url() { return text::utf8_env("CORVANTA_BACKEND_URL").value_or(std::string(kDefaultBackendUrl)); }

WsResponse handle_check_plan_limits(DaemonState& state) {
  bool within_limits = true;
  {
    std::lock_guard lock(state.cost_tracker->mutex);
    for (const BudgetLine& line : compute_budget_lines(*state.cost_tracker)) {
      if (line.exceeded) {
        within_limits = false;
        break;
      }
    }
  }
  const double spent = month_totals(*state.cost_tracker).cost_usd;
  const auto status = state.budget_enforcer->get_budget_status(std::string(kOwnUser));
  const double limit = status && status->monthly_limit_usd ? *status->monthly_limit_usd : kDefaultMonthlyLimitUsd;
  const double usage = limit > 0.0 ? std::min(spent / limit * 100.0, 100.0) : 0.0;
  return WsResponse{
      {ResponseKind::PlanLimitsResult, protocol::PlanLimitsResultData{within_limits, usage, std::string(kOwnUser)}}};
}

WsResponse handle_get_token_balance(DaemonState& state) {
  const double used = static_cast<double>(month_totals(*state.cost_tracker).tokens);
  const auto status = state.budget_enforcer->get_budget_status(std::string(kOwnUser));
  const double limit =
      status && status->monthly_token_limit ? static_cast<double>(*status->monthly_token_limit) : kDefaultMonthlyTokens;
  return WsResponse{
      {ResponseKind::TokenBalanceResult, protocol::TokenBalanceResultData{std::max(limit - used, 0.0), used, limit}}};
}

std::optional<json::Value> fetch_cloud_billing(DaemonState& state) {
  CloudBillingCache& cache = *state.cloud_billing_cache;
  // a record answers only the token it was fetched with: another account's
  // plan must not show after a change of user
  const std::optional<std::string> token = state.gateway_client ? state.gateway_client->get_auth_token() : std::nullopt;
  if (!token) return std::nullopt;
  {
    std::lock_guard lock(cache.mutex);
    const std::uint64_t now = cache.now_unix_secs();
    const std::uint64_t age = now > cache.fetched_at ? now - cache.fetched_at : 0;
    if (cache.value && cache.token == *token && age < kBillingCacheSeconds) return cache.value;
  }
  const std::string url = fmt::format("{}/api/billing/subscription", backend_url());
  http::Response response;
  try {
    response =
        state.http_client->get(url).header("Authorization", "Bearer " + *token).timeout(std::chrono::seconds(10)).send();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (response.status >= 200 && response.status <= 299) {
    auto body = json::parse(response.body);
    if (!body) return std::nullopt;
    json::Value record = *body;
    if (body->is_object()) {
      if (const json::Value* sub = body->find_last("subscription")) record = *sub;
    }
    std::lock_guard lock(cache.mutex);
    cache.fetched_at = cache.now_unix_secs();
    cache.value = record;
    cache.token = *token;
    return record;
  }
  lg().warn("[credit-balance] Cloud billing API returned HTTP {}", http::status_text(response.status));
  std::lock_guard lock(cache.mutex);
  if (cache.value && cache.token == *token) return cache.value;
  return std::nullopt;
}

WsResponse handle_get_credit_balance(DaemonState& state) {
  const bool authenticated = state.gateway_client && state.gateway_client->has_auth_token();
  lg().info("[balance] is_authenticated={}", authenticated);
  std::optional<gateway::GatewayError> gateway_failure;
  if (authenticated) {
    try {
      const gateway::CreditBalance b = state.gateway_client->get_credit_balance();
      lg().info("[balance] gateway OK: balance={}, monthly_used={}, plan={}", gateway::format_number(b.credits_balance),
                gateway::format_number(b.monthly_credits_used), b.plan_tier);
      return WsResponse{{ResponseKind::CreditBalanceResult,
                         protocol::CreditBalanceResultData{b.credits_balance, b.monthly_included_credits,
                                                           b.monthly_credits_used, b.plan_tier}}};
    } catch (const gateway::GatewayError& e) {
      lg().warn("[balance] gateway FAILED: {} — falling through to cloud billing", e.what());
      gateway_failure = e;
    }
  }
  if (auto record = fetch_cloud_billing(state)) {
    std::string plan = "free";
    double total = 0.0, used = 0.0;
    if (record->is_object()) {
      if (const json::Value* p = record->find_last("planType"); p != nullptr && p->is_string()) plan = p->as_string();
      total = number_member(*record, "totalTokens");
      used = number_member(*record, "tokensUsedThisMonth");
    }
    return WsResponse{{ResponseKind::CreditBalanceResult,
                       protocol::CreditBalanceResultData{std::max(total - used, 0.0), total, used, plan}}};
  }
  // A signed-in user whose balance could not be read is told so: the local
  // estimate below is the allowance of a user who is not signed in, and
  // would show a user out of credits ten million of them on "free".
  if (gateway_failure) {
    const std::uint16_t status = gateway_failure->status();
    return protocol::error_response(status >= 400 && status <= 599 ? status : 502,
                                    fmt::format("Failed to get the credit balance: {}", gateway_failure->what()), true);
  }
  const double used = static_cast<double>(month_totals(*state.cost_tracker).tokens);
  return WsResponse{
      {ResponseKind::CreditBalanceResult, protocol::CreditBalanceResultData{std::max(kDefaultMonthlyTokens - used, 0.0),
                                                                            kDefaultMonthlyTokens, used, "free"}}};
}

json::Value collect_compute_usage(std::span<const CostEntry> entries) {
  json::Array items;
  for (const CostEntry* e : cloud_compute_entries(entries)) {
    items.push_back(json::Value(json::Object{
        {"compute_minutes", json::Value(e->compute_minutes)},
        {"cost_usd", json::Value(e->cost_usd)},
        {"sandbox_id", json::Value(e->session_id)},
    }));
  }
  return json::Value(std::move(items));
}

namespace {

// The report of a sync, sent on the blocking pool after the answer; its
// outcome is only logged.
void post_billing_usage(std::shared_ptr<const http::Client> http, std::shared_ptr<gateway::GatewayClient> gateway,
                        std::string base_url, std::string body) {
  const std::optional<std::string> token = gateway ? gateway->get_auth_token() : std::nullopt;
  if (!token) {
    // a bare "Bearer " is refused anyway and tells the service nothing
    lg().info("Billing usage report skipped: no bearer token");
    return;
  }
  try {
    const http::Response r = http->post(fmt::format("{}/api/billing/usage", base_url))
                                 .header("Authorization", "Bearer " + *token)
                                 .json(std::move(body))
                                 .timeout(std::chrono::seconds(15))
                                 .send();
    if (r.status >= 200 && r.status <= 299) {
      lg().info("Billing usage POST succeeded");
    } else {
      lg().warn("Billing usage POST returned HTTP {}", http::status_text(r.status));
    }
  } catch (const std::exception& e) {
    lg().warn("Billing usage POST failed: {}", e.what());
  }
}

}  // namespace

WsResponse handle_sync_cost_to_cloud(DaemonState& state, const std::optional<std::string>& project_id) {
  CostTracker& tracker = *state.cost_tracker;
  std::uint32_t count = 0;
  json::Value items;
  {
    std::lock_guard lock(tracker.mutex);
    count = summarize_cost_entries(tracker.entries).entry_count;
    items = collect_compute_usage(tracker.entries);
  }
  std::optional<std::string> error;
  {
    std::lock_guard lock(tracker.mutex);
    error = flush_cost_log(tracker);
  }
  if (error) return protocol::error_response(500, fmt::format("Cost sync failed: {}", *error), true);
  std::string shown = "None";
  if (project_id) {
    shown = "Some(";
    json::fields::write_string(shown, *project_id);
    shown += ")";
  }
  lg().info("Cost sync completed: {} entries flushed (project_id={})", count, shown);
  if (!items.as_array().empty()) {
    std::string body;
    json::Writer(body).any(json::Value(json::Object{{"entries", std::move(items)}, {"usage_type", "cloud_compute"}}));
    runtime::blocking_pool().submit([http = state.http_client, gateway = state.gateway_client, base = backend_url(),
                                     body = std::move(body)]() mutable {
      post_billing_usage(std::move(http), std::move(gateway), std::move(base), std::move(body));
    });
  }
  return WsResponse{{ResponseKind::CostSyncResult2, protocol::CostSyncResult2Data{true, count}}};
}

}  // namespace corvanta::daemon::costs
