#include "costs/startup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "costs/budget_enforcer.h"
#include "costs/handlers.h"
#include "costs/ledger.h"
#include "corvanta/core/database/state_database.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/runtime/until_cancelled.h"

namespace corvanta::daemon::costs {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon"); }

boost::asio::awaitable<void> persist_loop(std::shared_ptr<BudgetEnforcer> enforcer,
                                          std::shared_ptr<core::database::StateDatabase> db,
                                          runtime::CancellationToken token, std::shared_ptr<runtime::Clock> clock) {
  while (!token.is_cancelled()) {
    try {
      co_await runtime::spawn_blocking([enforcer, db] { persist_budget_state(*enforcer, *db); });
    } catch (const std::exception&) {
      // a pass that ends abnormally is skipped; the next one writes again
    }
    if (!co_await runtime::until_cancelled(clock->sleep(kBudgetPersistPeriod), token)) co_return;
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

void restore_costs_state(CostTracker& tracker, BudgetEnforcer& enforcer, core::database::StateDatabase& db) {
  load_budget_config(tracker, db);
  restore_budget_from_settings(enforcer, db);
}

void start_budget_persistence(boost::asio::io_context& io, std::shared_ptr<BudgetEnforcer> enforcer,
                              std::shared_ptr<core::database::StateDatabase> db, const runtime::CancellationToken& token,
                              std::shared_ptr<runtime::Clock> clock) {
  if (!clock) clock = std::make_shared<runtime::SystemClock>();
  boost::asio::co_spawn(io, persist_loop(std::move(enforcer), std::move(db), token.child(), std::move(clock)),
                        boost::asio::detached);
}

}  // namespace corvanta::daemon::costs
