#pragma once
// What start-up makes of this subsystem: the ledger loaded from its cost
// log, the budgets restored from the settings table, and the budget state
// written back every 300 seconds.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace corvanta::runtime {
class CancellationToken;
}
namespace corvanta::database {
class StateDatabase;
}

namespace corvanta::daemon::costs {

struct CostTracker;
class BudgetEnforcer;

// How often the budget state is written to the settings table.
inline constexpr std::chrono::seconds kBudgetPersistPeriod{300};

// The ledger at its cost log (placed by --data-dir), loaded: logs "Restored
// {} cost entries from disk" or "Failed to restore cost entries: {}".
std::shared_ptr<CostTracker> make_cost_tracker(const std::optional<std::filesystem::path>& data_dir);

// The budget kept by SetBudgetConfig and the enforcer's stored state, read
// back from the settings table.
void restore_costs_state(CostTracker& tracker, BudgetEnforcer& enforcer, database::StateDatabase& db);

// Writes the budget state at once (on this thread) unless the settings table
// holds that very text already, and then every period on
// the blocking pool, until the token is cancelled.
void start_budget_persistence(std::shared_ptr<BudgetEnforcer> enforcer, std::shared_ptr<database::StateDatabase> db,
                              const runtime::CancellationToken& token,
                              std::chrono::milliseconds period = kBudgetPersistPeriod);

}  // namespace corvanta::daemon::costs
