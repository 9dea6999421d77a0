#pragma once
// The requests of the cost, budget, balance, model-strategy and advisor
// families. Each handler is synchronous and may block (SQLite, files, the
// outside services): the router runs it on the blocking pool.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "costs/summaries.h"
#include "corvanta/json/value.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::runtime {
class Clock;
}
namespace corvanta::database {
class StateDatabase;
}
namespace corvanta::daemon {
struct DaemonState;
}
namespace corvanta::protocol {
struct OverrideModelData;
}

namespace corvanta::daemon::costs {

// The settings key under which SetBudgetConfig keeps the cost budget.
inline constexpr std::string_view kBudgetConfigKey = "cost_budget_config";
// The maker's backend when CORVANTA_BACKEND_URL is not set.
inline constexpr std::string_view kDefaultBackendUrl = "https://api.corvanta.dev";

// The billing service's subscription record, as last received, with the
// bearer token it was fetched with: it answers only requests made with
// that token.
struct CloudBillingCache {
  explicit CloudBillingCache(std::shared_ptr<const runtime::Clock> clock = nullptr);
  std::mutex mutex;
  std::uint64_t fetched_at = 0;
  std::optional<json::Value> value;
  std::string token;
  std::shared_ptr<const runtime::Clock> clock;
  std::uint64_t now_unix_secs() const;
};

// CORVANTA_BACKEND_URL, read at each use, else the default.
std::string backend_url();

// --- cost reports ---
// "all", "", none: no window; "last_7_days", "last_30_days", "last_90_days"
// up to now; "<start>:<end>" in unsigned decimal seconds; anything else: no
// window.
std::optional<TimeWindow> parse_time_range(const std::optional<std::string>& text, std::uint64_t now);
protocol::WsResponse handle_get_cost_summary(CostTracker& tracker, const std::optional<std::string>& time_range);
protocol::WsResponse handle_get_session_cost(CostTracker& tracker, const std::string& session_id);
protocol::WsResponse handle_get_daily_costs(CostTracker& tracker, std::uint32_t days);
protocol::WsResponse handle_export_costs(CostTracker& tracker, const std::string& format,
                                         const std::optional<std::string>& time_range);
protocol::WsResponse handle_get_budget_status(CostTracker& tracker);
// Replaces the budget and keeps it in the settings table (db may be null).
protocol::WsResponse handle_set_budget_config(CostTracker& tracker, database::StateDatabase* db,
                                              const std::string& config);
protocol::WsResponse handle_get_cost_suggestions(CostTracker& tracker, const std::string& session_id);
// The CSV export's cost form: six decimals, ties to even.
std::string format_cost_fixed(double value, int decimals);
// Start-up: the budget kept by SetBudgetConfig, when one is stored and reads.
void load_budget_config(CostTracker& tracker, database::StateDatabase& db);

// --- plan limits, balances, sync ---
protocol::WsResponse handle_check_plan_limits(DaemonState& state);
protocol::WsResponse handle_get_token_balance(DaemonState& state);
protocol::WsResponse handle_get_credit_balance(DaemonState& state);
std::optional<json::Value> fetch_cloud_billing(DaemonState& state);
protocol::WsResponse handle_sync_cost_to_cloud(DaemonState& state, const std::optional<std::string>& project_id);
json::Value collect_compute_usage(std::span<const CostEntry> entries);

// --- model strategy ---
// Keeps the session's model and, when the request names one, its provider
// (session_override.h); a provider that providers.json does not hold is
// refused with 404 and nothing is kept.
protocol::WsResponse handle_override_model(DaemonState& state, database::StateDatabase& db,
                                           const protocol::OverrideModelData& request);
protocol::WsResponse handle_get_model_routing(database::StateDatabase& db);
protocol::WsResponse handle_get_model_strategy(database::StateDatabase& db, const std::string& project_id);
protocol::WsResponse handle_set_model_strategy(database::StateDatabase& db, const std::string& project_id,
                                               const json::Value& strategy);
protocol::WsResponse handle_get_gateway_models(DaemonState& state);

// --- the project advisor ---
protocol::WsResponse handle_analyse_project(DaemonState& state, const std::string& project_path,
                                            const std::optional<std::string>& provider,
                                            const std::optional<std::string>& model);
protocol::WsResponse handle_get_last_analysis(database::StateDatabase& db, const std::string& project_path);

}  // namespace corvanta::daemon::costs
