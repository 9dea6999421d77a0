/*
 * Starts agents for tasks as the tasks they depend on complete. One loop takes status events in
 * turn, brings the tracker up to date from the board, then lets the handler for the new status
 * decide which tasks to start or block. Each started task gets its own coroutine, which waits for
 * a spawn permit, dispatches the agent and passes on its reports until it is gone. The loop and
 * these coroutines share the in-flight record, guarded by its mutex.
 */
#include "swarm_orchestrator/swarm_orchestrator.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvanta/agent/task_tracker/tracker.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/semaphore.h"
#include "corvanta/runtime/until_cancelled.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"

namespace corvanta::daemon::swarm_orchestrator {

namespace asio = boost::asio;
namespace tt = agent::task_tracker;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::swarm_orchestrator"); }

void publish(const Swarm& s, protocol::WsEvent event) {
  if (s.events) s.events->publish(std::move(event));
}

// One event kind carries both outcomes: `ready` is true when the task is about to be started,
// false when the dependency named in `by` failed.
void publish_unblocked(const Swarm& s, const std::string& task_id, const std::string& by, bool ready) {
  publish(s, protocol::WsEvent{{protocol::EventKind::TaskDependencyUnblocked,
                                protocol::TaskDependencyUnblockedData{task_id, by, ready}}});
}

void log_spawn_error(const std::string& task_id, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    lg().error("[swarm] Agent for task {} ended with an error: {}", task_id, ex.what());
  }
}

// Starts the agent of a ready task unless the swarm already dispatched it
// or an agent with its id is still running.
void start_agent(const Swarm& s, const tt::Task& task, const std::string& unblocked_by) {
  // The running-agent check comes before the id is recorded, so a task turned away here can still
  // be started by a later event.
  AgentRunRequest request = swarm_run_request(task);
  if (s.dispatcher && s.dispatcher->is_registered(request.agent_id)) {
    lg().debug("[swarm] Task {} already has a running agent {}", task.id, request.agent_id);
    return;
  }
  {
    // Insertion is both test and mark under one lock: if a completion and a release both name the
    // same task, only the first gets past. No step here removes the id again.
    std::lock_guard lock(s.in_flight->mutex);
    if (!s.in_flight->task_ids.insert(task.id).second) {
      lg().debug("[swarm] Task {} was already dispatched", task.id);
      return;
    }
  }
  publish_unblocked(s, task.id, unblocked_by, true);
  lg().info("[swarm] Task {} unblocked by {} — spawning agent", task.id, unblocked_by);
  // The handler owns a copy of the id because `task` is a reference that may be gone when the
  // agent's coroutine ends.
  asio::co_spawn(s.dispatcher->io(), spawn_swarm_agent(s, task.id, std::move(request)),
                 [id = task.id](std::exception_ptr e) { log_spawn_error(id, e); });
}

void on_completed(const Swarm& s, const std::string& done) {
  std::vector<std::string> ids;
  for (const tt::Task& t : s.tracker->dependent_tasks(done)) ids.push_back(t.id);
  if (ids.empty()) {
    lg().debug("[swarm] Task {} completed — no downstream dependents", done);
    return;
  }
  for (const std::string& id : ids) {
    // If C depends on A and B, A's completion finds C not ready and skips it; B's completion then
    // starts C, with B reported as the task that unblocked it.
    if (!s.tracker->is_task_ready(id)) {
      lg().debug("[swarm] Task {} still has unsatisfied dependencies", id);
      continue;
    }
    const std::optional<tt::Task> task = s.tracker->get_task(id);
    if (!task) {
      lg().warn("[swarm] Task {} disappeared from tracker", id);
      continue;
    }
    start_agent(s, *task, done);
  }
}

void on_failed(const Swarm& s, const std::string& failed) {
  std::vector<std::string> ids;
  for (const tt::Task& t : s.tracker->dependent_tasks(failed)) ids.push_back(t.id);
  if (ids.empty()) {
    lg().debug("[swarm] Task {} failed — no downstream dependents to block", failed);
    return;
  }
  for (const std::string& id : ids) {
    s.tracker->update_task(id, [](tt::Task& t) { t.is_blocked = true; });
    publish_unblocked(s, id, failed, false);
    lg().warn("[swarm] Task {} blocked because dependency {} failed", id, failed);
  }
}

// A task the board released when the last task it waited on completed.
void on_released(const Swarm& s, const std::string& id) {
  const std::optional<tt::Task> task = s.tracker->get_task(id);
  if (!task || !s.tracker->is_task_ready(id)) {
    lg().debug("[swarm] Released task {} is not ready", id);
    return;
  }
  // back() needs a non-empty list, so a task without dependencies is reported as unblocked by
  // itself.
  start_agent(s, *task, task->depends_on.empty() ? id : task->depends_on.back());
}

// The board's tasks into the tracker, read on the blocking pool.
asio::awaitable<void> refresh(const Swarm& s) {
  if (!s.board) co_return;
  // The job catches a failed board read itself, so the loop goes on and judges the event by what
  // the tracker already holds.
  auto read = [board = s.board, tracker = s.tracker] {
    try {
      follow_board(*tracker, board());
    } catch (const std::exception& e) {
      lg().warn("[swarm] Task board not read: {}", e.what());
    }
  };
  co_await runtime::spawn_blocking(std::move(read));
}

// Completions lost with the missed events are found again: every pending
// task whose dependencies have all completed is started, as if the last of
// them had just been reported.
void rescan(const Swarm& s) {
  for (const tt::Task& t : s.tracker->ready_tasks()) {
    // Tasks without dependencies were not waiting on a lost completion, and back() below needs an
    // entry. Tasks dispatched earlier are stopped by the in-flight check in start_agent.
    if (t.depends_on.empty()) continue;
    start_agent(s, t, t.depends_on.back());
  }
}

asio::awaitable<void> follow(Swarm s, events::EventReceiver rx) {
  lg().info("[swarm] Orchestrator started (max_concurrent={})", s.spawn_limit->available());
  for (;;) {
    // An empty result means shutdown was requested, so it must be tested before `r` is
    // dereferenced.
    auto r = co_await runtime::until_cancelled(rx.recv(), s.shutdown);
    if (!r) {
      lg().info("[swarm] Orchestrator shutting down");
      co_return;
    }
    if (r->status == runtime::RecvStatus::closed) {
      lg().info("[swarm] Event channel closed — shutting down");
      co_return;
    }
    if (r->status == runtime::RecvStatus::lagged) {
      lg().warn("[swarm] Missed {} events — continuing", r->missed);
      co_await refresh(s);
      rescan(s);
      continue;
    }
    if (!r->value) continue;
    const auto* changed = protocol::record_of<protocol::EventKind::TaskStatusChanged>(*r->value);
    if (changed == nullptr) continue;
    // Readiness is worked out from the tracker, so the board's new status must be there before a
    // handler runs. Other kinds of event were dropped above and cost no board read.
    co_await refresh(s);
    if (changed->new_status == "completed")
      on_completed(s, changed->task_id);
    else if (changed->new_status == "failed")
      on_failed(s, changed->task_id);
    else if (changed->new_status == "unblocked")
      on_released(s, changed->task_id);
  }
}

}  // namespace

AgentRunRequest swarm_run_request(const tt::Task& task) {
  AgentRunRequest r;
  // The fallback id depends on the task id alone: task "42" always gives "swarm-agent-42", which
  // lets start_agent recognise an agent already running for it.
  r.agent_id = task.assigned_agent_id.value_or(fmt::format("swarm-agent-{}", task.id));
  r.agent_type = std::string(tt::to_string(task.agent));
  r.task_id = task.id;
  for (const auto& p : task.files_to_work_on) r.focus_files.push_back(text::utf8_lossy(p.native()));
  r.allowed_tools = task.allowed_tools;
  r.model = task.model_override;
  r.system_context = task.agent_prompt;
  return r;
}

void follow_board(tt::TaskTracker& tracker, std::vector<tt::Task> tasks) {
  for (tt::Task& task : tasks) {
    // The whole record is replaced, so the board's version wins over changes made only in the
    // tracker. The task is copied here, since it is still needed for create_task when the tracker
    // lacks it. Tasks absent from the list are left alone.
    const bool held = tracker.update_task(task.id, [&](tt::Task& t) { t = task; });
    if (!held) tracker.create_task(std::move(task), "task_board");
  }
}

asio::awaitable<void> run_swarm_orchestrator(Swarm swarm) {
  auto rx = swarm.events->subscribe();
  co_await follow(std::move(swarm), std::move(rx));
}

void start_swarm_orchestrator(asio::io_context& io, Swarm swarm) {
  // Subscribing before the coroutine is queued means events published after this call returns are
  // received, even if `io` has not run yet. It must also precede the move of `swarm`.
  auto rx = swarm.events->subscribe();
  asio::co_spawn(io, follow(std::move(swarm), std::move(rx)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      lg().error("[swarm] Orchestrator ended with an error: {}", ex.what());
    }
  });
}

// Parameters are taken by value so that the coroutine's frame owns them; the caller returns long
// before the agent ends.
asio::awaitable<void> spawn_swarm_agent(Swarm s, std::string task_id, AgentRunRequest request) {
  const std::string agent_id = request.agent_id;
  {
    std::lock_guard lock(s.in_flight->mutex);
    ++s.in_flight->supervising;
  }
  // The destructor lowers the count on every way out, including the early co_return and
  // exceptions.
  struct Ended {
    SpawnsInFlight& f;
    ~Ended() {
      std::lock_guard lock(f.mutex);
      --f.supervising;
    }
  } ended{*s.in_flight};
  {
    // The permit lives only to the end of this block, so the limit covers dispatching, not running
    // agents: with five permits, a sixth task waits for a dispatch to finish, not for an agent to
    // end.
    runtime::Semaphore::Permit permit;
    try {
      permit = co_await s.spawn_limit->acquire();
    } catch (const runtime::SemaphoreClosed&) {
      lg().error("[swarm] Semaphore closed — cannot spawn agent for task {}", task_id);
      co_return;
    }
    s.dispatcher->dispatch_task(std::move(request));
    publish(s, protocol::WsEvent{
                   {protocol::EventKind::AgentSpawned, protocol::AgentSpawnedData{agent_id, "swarm", task_id}}});
  }
  // The run's reports go to the task callbacks and events until it ends.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(s.supervisor_period);
    co_await timer.async_wait(asio::use_awaitable);
    // Reports are drained before the status is checked, and a non-empty batch leads to another
    // round. The loop therefore ends only after an empty drain, and reports found on one pass are
    // handed on before the agent's absence can end it.
    auto reports = s.dispatcher->drain_agent_reports(agent_id);
    if (!reports.empty()) {
      if (s.forward) {
        // A named job: g++ 12 mis-destroys a capturing lambda temporary
        // inside a co_await expression.
        auto job = [forward = s.forward, agent_id, batch = std::move(reports)]() mutable {
          forward(agent_id, std::move(batch));
        };
        // Waiting for each job keeps this agent's batches in order, one at a time.
        co_await runtime::spawn_blocking(std::move(job));
      }
      continue;
    }
    if (!s.dispatcher->get_agent_status(agent_id)) break;
  }
}

}  // namespace corvanta::daemon::swarm_orchestrator
