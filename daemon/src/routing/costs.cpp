// Costs, budgets, balances, model strategy and the project advisor: each
// request handed to its handler in costs/.

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/costs.h"
#include "corvanta/protocol/families.h"
#include "costs/handlers.h"
#include "routing/handlers.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::routing {
using protocol::RequestKind;
using protocol::WsResponse;

WsResponse handle_costs(const protocol::WsRequest& request, DaemonState& state) {
  if (request.kind == RequestKind::GetCostSyncStatus) return protocol::ok_response("Cost sync operational");
  if (!state.cost_tracker || !state.budget_enforcer || !state.cloud_billing_cache || !state.state_db) {
    return protocol::not_available_response(request.kind);
  }
  costs::CostTracker& tracker = *state.cost_tracker;
  database::StateDatabase& db = *state.state_db;
  switch (request.kind) {
    case RequestKind::GetCostSummary:
      return with<RequestKind::GetCostSummary>(
          request, [&](const auto& d) { return costs::handle_get_cost_summary(tracker, d.time_range); });
    case RequestKind::GetCostAnalytics:
      // group_by is required of the client and selects nothing
      return with<RequestKind::GetCostAnalytics>(
          request, [&](const auto& d) { return costs::handle_get_cost_summary(tracker, d.time_range); });
    case RequestKind::GetSessionCost:
      return with<RequestKind::GetSessionCost>(
          request, [&](const auto& d) { return costs::handle_get_session_cost(tracker, d.session_id); });
    case RequestKind::GetDailyCosts:
      return with<RequestKind::GetDailyCosts>(
          request, [&](const auto& d) { return costs::handle_get_daily_costs(tracker, d.days); });
    case RequestKind::ExportCosts:
      return with<RequestKind::ExportCosts>(
          request, [&](const auto& d) { return costs::handle_export_costs(tracker, d.format, d.time_range); });
    case RequestKind::GetBudgetStatus: return costs::handle_get_budget_status(tracker);
    case RequestKind::SetBudgetConfig:
      return with<RequestKind::SetBudgetConfig>(
          request, [&](const auto& d) { return costs::handle_set_budget_config(tracker, &db, d.config); });
    case RequestKind::GetCostSuggestions:
      return with<RequestKind::GetCostSuggestions>(
          request, [&](const auto& d) { return costs::handle_get_cost_suggestions(tracker, d.session_id); });
    case RequestKind::GetCostOptimizations:
      return with<RequestKind::GetCostOptimizations>(request, [&](const auto& d) {
        return costs::handle_get_cost_suggestions(tracker, d.session_id.value_or(""));
      });
    case RequestKind::ForceCostSync: return costs::handle_sync_cost_to_cloud(state, std::nullopt);
    case RequestKind::SyncCostToCloud:
      return with<RequestKind::SyncCostToCloud>(
          request, [&](const auto& d) { return costs::handle_sync_cost_to_cloud(state, d.project_id); });
    case RequestKind::CheckPlanLimits: return costs::handle_check_plan_limits(state);
    case RequestKind::GetTokenBalance: return costs::handle_get_token_balance(state);
    case RequestKind::GetCreditBalance: return costs::handle_get_credit_balance(state);
    case RequestKind::GetModelStrategy:
      return with<RequestKind::GetModelStrategy>(
          request, [&](const auto& d) { return costs::handle_get_model_strategy(db, d.project_id); });
    case RequestKind::SetModelStrategy:
      return with<RequestKind::SetModelStrategy>(
          request, [&](const auto& d) { return costs::handle_set_model_strategy(db, d.project_id, d.strategy); });
    case RequestKind::GetModelRouting: return costs::handle_get_model_routing(db);
    case RequestKind::OverrideModel:
      return with<RequestKind::OverrideModel>(
          request, [&](const auto& d) { return costs::handle_override_model(state, db, d); });
    case RequestKind::GetGatewayModels: return costs::handle_get_gateway_models(state);
    case RequestKind::AnalyseProject:
      return with<RequestKind::AnalyseProject>(request, [&](const auto& d) {
        return costs::handle_analyse_project(state, d.project_path, d.provider, d.model);
      });
    case RequestKind::GetLastAnalysis:
      return with<RequestKind::GetLastAnalysis>(
          request, [&](const auto& d) { return costs::handle_get_last_analysis(db, d.project_path); });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::routing
