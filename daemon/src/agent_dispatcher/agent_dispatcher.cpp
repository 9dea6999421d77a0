/*
 * Starts agent runs as coroutines on an io_context and keeps a handle for each agent id, through
 * which a supervisor reads the status, drains reports, pauses, resumes or cancels. Dispatching
 * creates a state watch, a bounded report queue and an end slot; the map entry keeps one side of
 * them and the run gets the other. Control flows to the run through the watch and the cancellation
 * token, and reports flow back through send_report. The map is guarded by mutex_, while the end
 * slot has its own mutex, because the run writes to it without going through the map.
 */
#include "agent_dispatcher/agent_dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "corvanta/log/log.h"
#include "corvanta/text/quoted.h"

namespace corvanta::daemon::agent_dispatcher {
namespace asio = boost::asio;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::agent_dispatcher"); }

}  // namespace

std::string debug_text(const AgentRunState& state) {
  switch (state.kind) {
    case AgentRunState::Kind::Running: return "Running";
    case AgentRunState::Kind::Paused: return "Paused";
    case AgentRunState::Kind::Stopped: return "Stopped";
    case AgentRunState::Kind::Completed: return "Completed";
    case AgentRunState::Kind::Failed: return "Failed { reason: " + text::quoted(state.reason) + " }";
  }
  // Reached only if kind holds a value outside the cases above; without a default label the
  // compiler can warn when a new kind is added.
  return "Running";
}

// Like the other factories, sets kind and the fields that go with it and leaves the rest at their
// defaults, so a reader has to look at kind first.
AgentReport AgentReport::progress(std::string task_id, std::string message, std::optional<float> percent) {
  AgentReport r;
  r.kind = Kind::Progress;
  r.task_id = std::move(task_id);
  r.message = std::move(message);
  r.percent_complete = percent;
  return r;
}

AgentReport AgentReport::blocked(std::string task_id, std::string reason, std::optional<std::string> blocker) {
  AgentReport r;
  r.kind = Kind::Blocked;
  r.task_id = std::move(task_id);
  r.reason = std::move(reason);
  r.blocker_task_id = std::move(blocker);
  return r;
}

// This doesn't end the run's status, even with failed set: send_report records an end only from a
// StateChanged report.
AgentReport AgentReport::complete(std::string task_id, std::string summary, bool failed) {
  AgentReport r;
  r.kind = Kind::Complete;
  r.task_id = std::move(task_id);
  r.summary = std::move(summary);
  r.failed = failed;
  return r;
}

AgentReport AgentReport::request_approval(std::string task_id, std::string action, std::string description) {
  AgentReport r;
  r.kind = Kind::RequestApproval;
  r.task_id = std::move(task_id);
  r.action = std::move(action);
  r.description = std::move(description);
  return r;
}

AgentReport AgentReport::state_changed(AgentRunState state) {
  AgentReport r;
  r.kind = Kind::StateChanged;
  r.state = std::move(state);
  return r;
}

// The slot is shared, so this still works after the agent's entry was replaced or unregistered. A
// later end overwrites an earlier one, and a sender without a slot records nothing.
void record_end(const ReportSender& sender, const AgentRunState& end) {
  if (!sender.end) return;
  std::lock_guard lock(sender.end->mutex);
  sender.end->state = end;
}

asio::awaitable<void> send_report(const ReportSender& sender, AgentReport report) {
  // the end becomes the status before its report is queued, so a supervisor
  // that drains it and then asks for the status never reads "Running": the
  // drain may run on another thread the moment the report is in the queue
  if (report.kind == AgentReport::Kind::StateChanged && report.state.ended()) record_end(sender, report.state);
  // The report is moved away here, so its state has to be read before this line. The result of the
  // send is dropped: a run isn't told when its report found no receiver.
  auto sending = sender.queue.send(std::move(report));
  (void)co_await std::move(sending);
}

AgentDispatcher::AgentDispatcher(asio::io_context& io, std::shared_ptr<AgentWorkerDeps> worker)
    : io_(io), worker_(std::move(worker)) {}

std::string AgentDispatcher::dispatch_task(AgentRunRequest request) {
  // Copied first, because request is moved into the coroutine below while the id is still needed
  // for the log and the return value.
  std::string agent_id = request.agent_id;
  runtime::CancellationToken cancel;
  auto [state_tx, state_rx] = runtime::make_watch(AgentRunState::running());
  auto [report_tx, report_rx] = runtime::make_bounded_queue<AgentReport>(kReportQueueCapacity);
  auto end = std::make_shared<EndSlot>();
  std::optional<RunningAgent> replaced;
  {
    std::lock_guard lock(mutex_);
    auto it = agents_.find(agent_id);
    // The old entry has to go before the emplace, which would leave an existing key untouched. It
    // is moved out so that its cancel can run after the lock is released.
    if (it != agents_.end()) replaced.emplace(std::move(it->second)), agents_.erase(it);
    agents_.emplace(agent_id,
                    RunningAgent{agent_id, cancel, std::move(state_tx),
                                 std::make_shared<runtime::QueueReceiver<AgentReport>>(std::move(report_rx)), end});
  }
  if (replaced) {
    // the old run would otherwise go on with nobody able to stop it
    lg().info("Agent {} dispatched again: its previous run is cancelled", agent_id);
    replaced->cancel.cancel();
  }
  // The entry is already in the map at this point, so a run that starts at once on another thread
  // can be looked up. The handler holds its own copy of the id since it runs after this function
  // has returned.
  asio::co_spawn(io_,
                 run_dispatched_task(std::move(request), worker_, cancel, std::move(state_rx),
                                     ReportSender{std::move(report_tx), std::move(end)}),
                 [agent_id](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     lg().error("Agent run {} ended with an error: {}", agent_id, ex.what());
                   }
                 });
  return agent_id;
}

// A recorded end wins over the watch. If an agent is paused and its run then completes, the watch
// still says Paused but the answer is Completed. The two mutexes are taken one after the other,
// never together, and an unknown id gives nullopt.
std::optional<AgentRunState> AgentDispatcher::get_agent_status(const std::string& agent_id) const {
  std::shared_ptr<EndSlot> end;
  AgentRunState value;
  {
    std::lock_guard lock(mutex_);
    auto it = agents_.find(agent_id);
    if (it == agents_.end()) return std::nullopt;
    end = it->second.end;
    value = it->second.state_tx.borrow();
  }
  std::lock_guard lock(end->mutex);
  if (end->state) return end->state;
  return value;
}

std::vector<AgentReport> AgentDispatcher::drain_agent_reports(const std::string& agent_id) const {
  std::shared_ptr<runtime::QueueReceiver<AgentReport>> rx;
  {
    std::lock_guard lock(mutex_);
    auto it = agents_.find(agent_id);
    if (it == agents_.end()) return {};
    // The shared pointer keeps the receiver alive if the agent is unregistered once the lock is
    // released.
    rx = it->second.reports_rx;
  }
  // what is queued now: a sender woken by the first take must not make
  // the drain run on behind a run that reports without pause
  std::vector<AgentReport> out;
  // With three reports queued and a fourth sender waiting, this returns three and leaves the
  // fourth for the next drain. The break covers another drain emptying the queue meanwhile.
  for (std::size_t n = rx->size(); n > 0; --n) {
    auto r = rx->try_recv();
    if (!r) break;
    out.push_back(std::move(*r.value));
  }
  return out;
}

// Only publishes Paused on the watch; stopping work is up to the run that reads it. An unknown id
// is ignored.
void AgentDispatcher::pause_agent(const std::string& agent_id) const {
  std::lock_guard lock(mutex_);
  auto it = agents_.find(agent_id);
  if (it != agents_.end()) it->second.state_tx.send(AgentRunState::paused());
}

// Publishes Running whatever the state was, but a recorded end still decides what get_agent_status
// returns.
void AgentDispatcher::resume_agent(const std::string& agent_id) const {
  std::lock_guard lock(mutex_);
  auto it = agents_.find(agent_id);
  if (it != agents_.end()) it->second.state_tx.send(AgentRunState::running());
}

// Once this returns true, the id has no status and its undrained reports can't be fetched any
// more. A second call for the same id returns false.
bool AgentDispatcher::unregister_agent(const std::string& agent_id) {
  std::optional<RunningAgent> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = agents_.find(agent_id);
    if (it == agents_.end()) return false;
    removed.emplace(std::move(it->second));
    agents_.erase(it);
  }
  // outside the lock: the run's cancel callbacks (a child's kill) run here
  removed->cancel.cancel();
  return true;
}

// True for a finished run as well: an ended run keeps its entry, so its status and last reports
// can still be read.
bool AgentDispatcher::is_registered(const std::string& agent_id) const {
  std::lock_guard lock(mutex_);
  return agents_.count(agent_id) != 0;
}

std::vector<std::string> AgentDispatcher::agent_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, _] : agents_) ids.push_back(id);
  return ids;
}

// Takes its arguments by value because the coroutine outlives the dispatch_task call that made
// them.
asio::awaitable<void> run_dispatched_task(AgentRunRequest request, std::shared_ptr<AgentWorkerDeps> worker,
                                          runtime::CancellationToken cancel,
                                          runtime::WatchReceiver<AgentRunState> state_rx, ReportSender reports) {
  if (!worker || !worker->run) {
    lg().warn("Agent worker not configured — cannot execute task agent_id={} task_id={}", request.agent_id,
              request.task_id);
    // named awaitables: no temporary of these calls lives across the wait
    auto blocked = send_report(
        reports, AgentReport::blocked(request.task_id,
                                      fmt::format("Agent {} cannot run: worker dependencies not configured. Ensure the "
                                                  "agent runtime is initialized before dispatching tasks.",
                                                  request.agent_id)));
    co_await std::move(blocked);
    // Sent after the Blocked report, which carries the explanation; this one records the end, so
    // the status turns from Running to Failed.
    auto failed = send_report(reports, AgentReport::state_changed(AgentRunState::failed("Agent worker not configured")));
    co_await std::move(failed);
    co_return;
  }
  // A copy, since worker is moved into the call below: the callable and whatever it captured must
  // stay alive until the body has finished.
  auto run = worker->run;
  auto body = run(std::move(request), std::move(worker), std::move(cancel), std::move(state_rx), std::move(reports));
  co_await std::move(body);
}

}  // namespace corvanta::daemon::agent_dispatcher
