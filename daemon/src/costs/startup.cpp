#include "costs/startup.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "costs/budget_enforcer.h"
#include "costs/handlers.h"
#include "costs/ledger.h"
#include "corvanta/database/state_database.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/cancellation.h"

namespace corvanta::daemon::costs {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon"); }

// The pass loop runs as one long job on the blocking pool and sleeps on the
// shutdown token between passes, so that no pass can wake an event loop that
// is already gone when the daemon stops in the middle of a write.
void persist_loop(const std::shared_ptr<BudgetEnforcer>& enforcer, const std::shared_ptr<database::StateDatabase>& db,
                  const runtime::CancellationToken& token, std::chrono::milliseconds period) {
  std::mutex mutex;
  std::condition_variable_any wake;
  const std::stop_token stop = token.stop_token();
  for (;;) {
    {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, period, [] { return false; });
    }
    if (stop.stop_requested()) return;
    try {
      persist_budget_state(*enforcer, *db);
    } catch (const std::exception&) {
      // a pass that ends abnormally is skipped; the next one writes again
    }
  }
}

// True when the settings table holds the enforcer's state as it would be
// written now; false when it differs or cannot be read.
bool stored_already(BudgetEnforcer& enforcer, database::StateDatabase& db) {
  try {
    return db.get_setting(kBudgetStateKey) == enforcer.serialize_budget_state();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::shared_ptr<CostTracker> make_cost_tracker(const std::optional<std::filesystem::path>& data_dir) {
  auto tracker = std::make_shared<CostTracker>(cost_log_path(data_dir));
  std::lock_guard lock(tracker->mutex);
  const LoadOutcome loaded = load_cost_entries(*tracker);
  if (loaded.error) {
    lg().warn("Failed to restore cost entries: {}", *loaded.error);
  } else if (loaded.count > 0) {
    lg().info("Restored {} cost entries from disk", loaded.count);
  }
  return tracker;
}

void restore_costs_state(CostTracker& tracker, BudgetEnforcer& enforcer, database::StateDatabase& db) {
  load_budget_config(tracker, db);
  restore_budget_from_settings(enforcer, db);
}

void start_budget_persistence(std::shared_ptr<BudgetEnforcer> enforcer, std::shared_ptr<database::StateDatabase> db,
                              const runtime::CancellationToken& token, std::chrono::milliseconds period) {
  // the first pass before the servers start: the state on disk is the
  // restored one (as the map now holds it) before any client can change it,
  // and no reader of state.db meets the write half-way through start-up.
  // Most starts find that very text stored already; writing it again cost
  // a journal, the file and their syncs before the listeners opened.
  if (!stored_already(*enforcer, *db)) persist_budget_state(*enforcer, *db);
  runtime::blocking_pool().submit([enforcer = std::move(enforcer), db = std::move(db), token = token.child(), period] {
    persist_loop(enforcer, db, token, period);
  });
}

}  // namespace corvanta::daemon::costs
