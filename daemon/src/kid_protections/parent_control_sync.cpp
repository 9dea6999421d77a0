/*
 * Brings the limits a parent set in the backend into the running daemon of a kid or student
 * account. A coroutine on the io_context ticks, and each tick hands a blocking job to the pool;
 * the job first retries child limits still pending, then fetches, parses and applies the controls.
 * They land in the KidProtections cells and the budget enforcer, where other code reads them.
 * Control fields absent from the answer leave the matching cell untouched.
 */
#include "kid_protections/parent_control_sync.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "corvanta/http/status.h"
#include "corvanta/json/error.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/runtime/periodic.h"
#include "costs/budget_enforcer.h"
#include "kid_protections/backend.h"
#include "kid_protections/education.h"
#include "kid_protections/kid_protections.h"
#include "kid_protections/kid_records.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::kid_protections {

namespace asio = boost::asio;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::parent_control_sync"); }

// Fails in two ways, both reported as text in error: the body is not JSON, or it is JSON of the
// wrong shape. In the second case the field reader gives an offset, and the body is needed to
// locate it for the message.
std::optional<MyControlsResponse> read_controls(const std::string& body, std::string& error) {
  auto doc = json::parse(body);
  if (!doc) {
    error = doc.error().to_string();
    return std::nullopt;
  }
  MyControlsResponse answer;
  json::fields::Failure failure;
  if (!read_my_controls_response(*doc, answer, failure)) {
    json::Error e(failure.text, failure.offset);
    e.locate(body);
    error = e.to_string();
    return std::nullopt;
  }
  return answer;
}

}  // namespace

void sync_parent_controls_once(DaemonState& state) {
  if (!state.kid_protections) return;
  const std::optional<json::Value> profile = state.kid_protections->account_profile();
  // The profile is read afresh on each pass, so an account that becomes a kid account while the
  // daemon runs is picked up at the next tick, without restarting the task.
  if (!profile || !is_kid_account(*profile)) return;
  BackendRequest request;
  request.target = "corvanta_daemon::parent_control_sync";
  request.path = "/api/accounts/my-controls";
  request.limit = std::chrono::milliseconds{0};
  const BackendExchange exchange = exchange_with_backend(state, request);
  // Only the ok outcome goes on to the body. The others log and return before anything is applied,
  // so the limits of the last good pass stay in force.
  switch (exchange.outcome) {
    case BackendExchange::Outcome::no_token: lg().warn("[parent-sync] No auth token available, skipping sync"); return;
    case BackendExchange::Outcome::send_failed:
      lg().warn("[parent-sync] Cloud request failed: {}", exchange.error);
      return;
    case BackendExchange::Outcome::status:
      lg().warn("[parent-sync] Cloud returned HTTP {}, skipping apply", http::status_text(exchange.status));
      return;
    case BackendExchange::Outcome::ok: break;
  }
  std::string error;
  const std::optional<MyControlsResponse> answer = read_controls(exchange.body, error);
  if (!answer) {
    lg().warn("[parent-sync] Failed to parse cloud response: {}", error);
    return;
  }
  // An answer without controls is not an error: the pass ends quietly and the earlier values stay.
  if (!answer->controls) return;
  const ParentControls& controls = *answer->controls;
  if (controls.daily_time_limit_minutes) {
    state.kid_protections->set_daily_time_limit(*controls.daily_time_limit_minutes);
  }
  // One dollar limit is enough to enter. With a daily limit of 2.00 and no monthly one, the call
  // gets 2.00 and an empty optional.
  if ((controls.daily_cost_limit_usd || controls.monthly_cost_limit_usd) && state.budget_enforcer) {
    try {
      state.budget_enforcer->set_cost_limits(std::string(kDefaultBudgetUser), controls.daily_cost_limit_usd,
                                             controls.monthly_cost_limit_usd, true);
      save_budgets(state);
    } catch (const std::exception&) {
      // the level and the time limit still apply; the next pass sets the budget again
    }
  }
  if (controls.content_filter_level) {
    state.kid_protections->set_filter_level(content_filter::level_from_text(*controls.content_filter_level));
  }
  lg().info("[parent-sync] Controls synced from cloud");
}

void start_parent_control_sync(asio::io_context& io, std::shared_ptr<DaemonState> state,
                               std::shared_ptr<runtime::Clock> clock) {
  if (!clock) clock = std::make_shared<runtime::SystemClock>();
  // every closure is named before it is awaited: g++ 12 destroys a
  // capturing lambda made inside a co_await expression twice
  auto task = [](std::shared_ptr<DaemonState> state, std::shared_ptr<runtime::Clock> clock) -> asio::awaitable<void> {
    std::function<asio::awaitable<void>()> pass = [state]() -> asio::awaitable<void> {
      // the pass waits on the network and SQLite: on the pool, never here
      auto job = [state] {
        // Keeps a std::exception inside the job, away from the coroutine that awaits it. If the
        // retry throws, the sync is skipped for this tick and comes round again at the next one.
        try {
          // a parent's limits that the backend did not take yet go first
          retry_pending_child_limits(*state);
          sync_parent_controls_once(*state);
        } catch (const std::exception& e) {
          lg().warn("[parent-sync] Sync pass failed: {}", e.what());
        }
      };
      co_await runtime::spawn_blocking(std::move(job));
    };
    // The clock is handed over by reference; the shared_ptr held as this coroutine's parameter
    // keeps it alive while the ticking runs.
    auto ticking = runtime::tick_every(*clock, kSyncPeriod, std::move(pass));
    co_await std::move(ticking);
  };
  // State and clock go in as arguments, not captures. A coroutine's parameters are kept in its
  // frame, while captures would live in the local lambda, which is gone once this function
  // returns.
  asio::co_spawn(io, task(std::move(state), std::move(clock)), asio::detached);
}

}  // namespace corvanta::daemon::kid_protections
