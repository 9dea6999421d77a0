// The autopilot's run loop and its stall watchdog.

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "corvanta/log/log.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/costs.h"
#include "corvanta/runtime/blocking.h"
#include "costs/ledger.h"
#include "costs/summaries.h"
#include "costs/pricing.h"
#include "events/event_bus.h"
#include "handlers/autopilot/autopilot.h"

namespace corvanta::daemon::handlers::autopilot {
namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::autopilot"); }

using protocol::EventKind;
using protocol::WsEvent;

// The first n Unicode scalar values of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count++ == n) return text.substr(0, i);
  }
  return text;
}

// The first pending task of the session's own, or of no session's: another
// session's tasks are not this run's to work on. A store failure reads as
// an empty board.
std::optional<persistence::task_store::Task> next_pending_task(const persistence::task_store::SqliteTaskStore& store,
                                                               const std::string& session_id) {
  try {
    for (persistence::task_store::Task& task : store.list_tasks()) {
      if (task.status != persistence::task_store::TaskStatus::Pending) continue;
      const std::optional<std::string> owner = store.get_task_session_id(task.id);
      if (!owner || owner->empty() || *owner == session_id) return std::move(task);
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

struct Loop {
  RunDeps deps;
  std::shared_ptr<AutopilotRun> run;
  std::string session_id;
  EffectiveConfig config;
  std::string working_dir;
  AutopilotRegistry& registry;

  void send(WsEvent event) const {
    if (deps.events) deps.events->publish(std::move(event));
  }

  // Calls fn with this run's entry under the registry lock; an entry that
  // is gone or belongs to a newer run is left alone.
  template <class F>
  void with_entry(F fn) const {
    std::lock_guard lock(registry.mutex);
    AutopilotSession* s = registry.get_mut(session_id);
    if (s != nullptr && s->run == run) fn(*s);
  }

  double total_cost() const {
    double total = 0.0;
    with_entry([&](AutopilotSession& s) { total = s.total_cost; });
    return total;
  }

  void touch() const { run->touch(registry.now_secs()); }

  // Records the turn's cost in the ledger and reports it; the cost counts in
  // the run's total even when it cannot be recorded.
  void record_cost(std::uint32_t counter, const TurnResult& result, const std::string& model, double cost) const {
    if (!deps.cost_tracker) {
      lg().warn("Failed to record autopilot cost: {}", "no cost tracker");
      return;
    }
    costs::CostEntry entry;
    entry.id = fmt::format("{}-iter-{}-{}", session_id, counter, registry.now_subsec_nanos());
    entry.timestamp = registry.now_secs();
    entry.provider = result.provider.value_or("anthropic");
    entry.model = model;
    entry.project_id = session_id;
    entry.session_id = session_id;
    entry.agent_role = "autopilot";
    entry.input_tokens = result.input_tokens;
    entry.output_tokens = result.output_tokens;
    entry.cached_tokens = result.cached_tokens;
    entry.cost_usd = cost;
    entry.compute_minutes = 0;
    try {
      std::lock_guard lock(deps.cost_tracker->mutex);
      costs::record_cost_entry(*deps.cost_tracker, std::move(entry));
    } catch (const std::exception& e) {
      lg().warn("Failed to record autopilot cost: {}", e.what());
      return;
    }
    // the total the run reaches with this turn, as the client shows it
    const double total = total_cost() + cost;
    send(WsEvent{{EventKind::CostUpdated,
                  protocol::CostUpdatedData{session_id, result.input_tokens, result.output_tokens, cost, total}}});
  }

  // The reason of the run's end, or none when a stop (by the user, the
  // watchdog or a new start) ended it and its stopper reported it.
  std::optional<std::string> iterate() {
    const std::string thread_id = fmt::format("{}-thread-{}", session_id, registry.now_millis());
    std::uint32_t counter = 0;
    for (;;) {
      if (run->stopped()) return std::nullopt;
      if (run->paused()) {
        run->wait(registry.timers.pause_poll);
        continue;
      }
      const double total = total_cost();
      if (counter >= config.max_iterations) {
        lg().info("Autopilot session {} reached max iterations", session_id);
        return "completed";
      }
      if (total >= config.max_cost) {
        lg().info("Autopilot session {} reached max cost ${:.2f}", session_id, total);
        return "completed";
      }
      touch();
      send(WsEvent{{EventKind::AutopilotIterationStarted, protocol::AutopilotIterationStartedData{session_id, counter}}});
      bool had_thread = false;
      with_entry([&](AutopilotSession& s) { had_thread = s.thread_id.has_value(); });

      std::string summary;
      double cost = 0.0;
      const auto task = deps.task_store ? next_pending_task(*deps.task_store, session_id) : std::nullopt;
      if (!task) {
        summary = "No pending tasks";
      } else {
        TurnRequest request{session_id, working_dir, task->description, config.auto_approve,
                            counter == 0 && !had_thread && !config.continue_thread};
        TurnOutcome outcome = registry.turn(request, run->token());
        if (!outcome.result) {
          // a turn cut short by a stop is no failure of the run
          if (run->stopped()) return std::nullopt;
          std::uint32_t retry_count = 0;
          std::uint32_t max_retries = 0;
          std::uint64_t max_backoff = 0;
          bool have_entry = false;
          with_entry([&](AutopilotSession& s) {
            retry_count = ++s.retry_count;
            max_retries = s.max_retries;
            max_backoff = s.max_backoff_ms;
            have_entry = true;
          });
          if (!have_entry || retry_count >= max_retries) {
            lg().warn("Autopilot session {} exhausted retries — stopping", session_id);
            // the status stays "error" until a stop or a new start
            with_entry([&](AutopilotSession& s) {
              s.status = "error";
              s.thread_id.reset();
            });
            return "max retries exceeded";
          }
          const std::uint64_t wait_ms = backoff_ms(retry_count, max_backoff);
          lg().warn("Autopilot session {} backing off {}ms before retry (attempt {})", session_id, wait_ms, retry_count);
          // a stop, a pause or a resume ends the back-off early, also one
          // that comes as soon as the retry is announced
          const std::uint64_t announced = run->wakes();
          send(WsEvent{
              {EventKind::AutopilotRetrying,
               protocol::AutopilotRetryingData{session_id, retry_count, max_retries, wait_ms, "orchestrator error"}}});
          run->wait_since(announced, registry.timers.backoff_millisecond * static_cast<std::int64_t>(wait_ms));
          continue;
        }
        const TurnResult& result = *outcome.result;
        const std::string model = result.model.value_or("unknown");
        cost = costs::model_cost_usd(model, result.input_tokens, result.output_tokens);
        record_cost(counter, result, model, cost);
        with_entry([&](AutopilotSession& s) { s.thread_id = thread_id; });
        summary = first_chars(result.response, 200);
      }
      with_entry([&](AutopilotSession& s) {
        s.iteration = counter + 1;
        s.total_cost += cost;
      });
      send(WsEvent{{EventKind::AutopilotIterationCompleted,
                    protocol::AutopilotIterationCompletedData{session_id, counter, std::move(summary)}}});
      ++counter;
      touch();
      run->wait(registry.timers.iteration_gap);
    }
  }
};

}  // namespace

void run_autopilot_loop(RunDeps deps, std::shared_ptr<AutopilotRun> run, std::string session_id, EffectiveConfig config,
                        std::string working_dir) {
  AutopilotRegistry& registry = *deps.registry;
  runtime::blocking_pool().submit([deps, run, session_id] { watch_for_stall(deps, run, session_id); });
  Loop loop{deps, run, session_id, config, std::move(working_dir), registry};
  std::optional<std::string> reason;
  try {
    reason = loop.iterate();
  } catch (const std::exception& e) {
    lg().error("Autopilot session {} failed: {}", session_id, e.what());
    reason = "error";
  }
  // the status first: a client that reads it on the stop event sees the end
  loop.with_entry([](AutopilotSession& s) {
    if (s.status != "error") s.status = "stopped";
    s.thread_id.reset();
  });
  if (reason && run->claim_end()) {
    loop.send(WsEvent{{EventKind::AutopilotStopped, protocol::SessionIdReasonData{session_id, *reason}}});
  }
  run->mark_finished();
}

void watch_for_stall(RunDeps deps, std::shared_ptr<AutopilotRun> run, std::string session_id) {
  AutopilotRegistry& registry = *deps.registry;
  for (;;) {
    // the watchdog watches a live loop only: a run that ended by itself has
    // reported its end, and its entry stays until a stop or a new start
    if (run->wait_finished(registry.timers.watchdog_period)) return;
    bool stalled = false;
    {
      std::lock_guard lock(registry.mutex);
      const AutopilotSession* s = registry.get_mut(session_id);
      if (s == nullptr || s->run != run) return;
      const std::uint64_t now = registry.now_secs();
      const std::uint64_t last = run->last_activity();
      stalled = (now > last ? now - last : 0) >= s->stall_timeout_secs;
    }
    if (!stalled) continue;
    lg().warn("Autopilot session {} stalled — no events for stall_timeout; cancelling", session_id);
    const bool announce = run->claim_end();
    {
      std::lock_guard lock(registry.mutex);
      const AutopilotSession* s = registry.get_mut(session_id);
      if (s != nullptr && s->run == run) registry.stop(session_id);
      run->stop();
    }
    // told last: a client that acts on the stop finds the session stopped
    if (announce && deps.events) {
      deps.events->publish(
          WsEvent{{EventKind::AutopilotStopped, protocol::SessionIdReasonData{session_id, "stall timeout exceeded"}}});
    }
    return;
  }
}

}  // namespace corvanta::daemon::handlers::autopilot
