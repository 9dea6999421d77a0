#pragma once
// The agent dispatcher: the daemon's registry of running agents. Every agent
// run (mission control, a chat turn's spawn_agent, a worker's sub-agents,
// the swarm, SpawnAgent) starts through dispatch_task, which gives the run
// three private channels: a cancellation token, a watch channel carrying its
// AgentRunState (pause and resume write it), and a bounded queue of 64
// AgentReport messages that its supervisor drains.
//
//   auto d = std::make_shared<AgentDispatcher>(io, worker_deps);
//   d->dispatch_task(request);
//   for (AgentReport& r : d->drain_agent_reports(id)) ...
//   d->unregister_agent(id);  // cancels the run
//
// The registry lock is held for the map operation only, never across a wait.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvanta/agent/chat_orchestrator/tool_limits.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/queue.h"
#include "corvanta/runtime/watch.h"

namespace boost::asio {
class io_context;
}

namespace corvanta::daemon::agent_dispatcher {

// A run's state. Pause and resume write it on the watch channel; a run
// reports its own end (Stopped, Completed, Failed) as a StateChanged report.
struct AgentRunState {
  enum class Kind { Running, Paused, Stopped, Completed, Failed };
  Kind kind = Kind::Running;
  std::string reason;  // Failed only

  static AgentRunState running() { return {}; }
  static AgentRunState paused() { return {Kind::Paused, {}}; }
  static AgentRunState stopped() { return {Kind::Stopped, {}}; }
  static AgentRunState completed() { return {Kind::Completed, {}}; }
  static AgentRunState failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }
  bool ended() const { return kind == Kind::Stopped || kind == Kind::Completed || kind == Kind::Failed; }
  bool operator==(const AgentRunState&) const = default;
};

// "Running", "Paused", "Stopped", "Completed", or `Failed { reason: "..." }`
// with the reason quoted and escaped as status texts show it.
std::string debug_text(const AgentRunState& state);

// One message from a run to its supervisor. Reports carry no agent id: the
// supervisor knows whose queue it drains.
// What one run used, as its engine reported it: the tokens it sent and got
// back, and its cost in US dollars (the engine's own figure, else the
// ledger's price of the model).
struct RunUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0.0;
  bool operator==(const RunUsage&) const = default;
};

struct AgentReport {
  enum class Kind { Progress, Blocked, Complete, RequestApproval, StateChanged };
  Kind kind = Kind::Progress;
  std::string task_id;
  std::string message;                         // Progress
  std::optional<float> percent_complete;       // Progress
  std::string reason;                          // Blocked
  std::optional<std::string> blocker_task_id;  // Blocked
  std::string summary;                         // Complete
  std::vector<std::string> artifacts;          // Complete
  // Complete of a run that failed: the callback ends the task Failed. Kept
  // inside the daemon; the event the supervisor sends does not carry it.
  bool failed = false;
  std::optional<RunUsage> usage;  // Complete: none when the run reported no usage
  std::string action;             // RequestApproval
  std::string description;        // RequestApproval
  AgentRunState state;            // StateChanged

  static AgentReport progress(std::string task_id, std::string message, std::optional<float> percent);
  static AgentReport blocked(std::string task_id, std::string reason, std::optional<std::string> blocker = {});
  static AgentReport complete(std::string task_id, std::string summary, bool failed = false);
  static AgentReport request_approval(std::string task_id, std::string action, std::string description);
  static AgentReport state_changed(AgentRunState state);
};

// What a caller asks to run; moved into the run.
struct AgentRunRequest {
  std::string agent_id;
  std::string agent_type;  // the role name in lower case
  std::string task_id;
  std::vector<std::string> focus_files;       // empty: the task's files_to_work_on
  std::vector<std::string> allowed_tools;     // empty: every tool
  std::optional<std::string> model;           // empty or none: resolved by the run
  std::optional<std::string> provider;        // none: the active provider
  std::optional<std::string> system_context;  // none: the task's agent_prompt
  std::optional<std::string> session_id;
  std::optional<std::string> working_dir;  // used only when absolute and existing
  // the limits of the run that asked for this one: the run's tools hold
  // them, with the task's allowed_tools and the account's, never more
  agent::chat_orchestrator::ToolLimits limits;
};

// The end state a run reported, kept beside its queue so that the status of
// an ended but still registered agent is its end, not "Running".
struct EndSlot {
  std::mutex mutex;
  std::optional<AgentRunState> state;
};

// The run's side of its report queue. Clones share the queue.
struct ReportSender {
  runtime::BoundedSender<AgentReport> queue;
  std::shared_ptr<EndSlot> end;
};

// Waits for a free slot and sends; a closed queue (the agent was
// unregistered) drops the report without a word. A StateChanged report
// with an end state is also kept as the agent's status.
boost::asio::awaitable<void> send_report(const ReportSender& sender, AgentReport report);

// Keeps `end` as the agent's status at once: a run calls it before the
// reports that tell of its end are queued, so whoever takes them finds the
// run ended.
void record_end(const ReportSender& sender, const AgentRunState& end);

// Capacity of each run's report queue.
inline constexpr std::size_t kReportQueueCapacity = 64;

struct AgentWorkerDeps;

// The body of one run: what start-up sets to the agent worker, tests to a
// stand-in. Ends when the run has sent its last report.
using RunAgent =
    std::function<boost::asio::awaitable<void>(AgentRunRequest, std::shared_ptr<AgentWorkerDeps>, runtime::CancellationToken,
                                               runtime::WatchReceiver<AgentRunState>, ReportSender)>;

class AgentDispatcher;

// What every run shares, built once at start-up: the run body, and the
// handles it reads (left to the worker's own header: an opaque pointer here
// so that the registry does not pull the worker's world in).
struct AgentWorkerDeps {
  RunAgent run;
  std::shared_ptr<void> context;
  // Runs dispatch sub-agents through it without keeping the dispatcher alive.
  std::weak_ptr<AgentDispatcher> dispatcher;
};

// The dispatcher-side ends of one run.
struct RunningAgent {
  std::string agent_id;
  runtime::CancellationToken cancel;
  runtime::WatchSender<AgentRunState> state_tx;
  std::shared_ptr<runtime::QueueReceiver<AgentReport>> reports_rx;
  std::shared_ptr<EndSlot> end;
};

class AgentDispatcher : public std::enable_shared_from_this<AgentDispatcher> {
 public:
  // Runs go on `io`; without `worker` every run reports Blocked then Failed.
  AgentDispatcher(boost::asio::io_context& io, std::shared_ptr<AgentWorkerDeps> worker);
  AgentDispatcher(const AgentDispatcher&) = delete;
  AgentDispatcher& operator=(const AgentDispatcher&) = delete;

  // Registers and starts one run; returns its agent id. An id that is
  // already registered has its old run cancelled and replaced.
  std::string dispatch_task(AgentRunRequest request);
  // The agent's state: its reported end when it has ended, else the value
  // pause and resume keep; none for an unknown id.
  std::optional<AgentRunState> get_agent_status(const std::string& agent_id) const;
  // Every report queued for the agent now, oldest first; never waits.
  std::vector<AgentReport> drain_agent_reports(const std::string& agent_id) const;
  void pause_agent(const std::string& agent_id) const;
  void resume_agent(const std::string& agent_id) const;
  // Removes the agent and cancels its run; false for an unknown id.
  bool unregister_agent(const std::string& agent_id);
  // Whether the id is registered.
  bool is_registered(const std::string& agent_id) const;
  // Registered agent ids, in id order.
  std::vector<std::string> agent_ids() const;

  // The executor the runs and supervisors go on.
  boost::asio::io_context& io() const { return io_; }
  const std::shared_ptr<AgentWorkerDeps>& worker() const { return worker_; }

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<AgentWorkerDeps> worker_;
  mutable std::mutex mutex_;
  std::map<std::string, RunningAgent> agents_;
};

// The started run's body: the worker's run, or Blocked then Failed
// {"Agent worker not configured"} without one.
boost::asio::awaitable<void> run_dispatched_task(AgentRunRequest request, std::shared_ptr<AgentWorkerDeps> worker,
                                                 runtime::CancellationToken cancel,
                                                 runtime::WatchReceiver<AgentRunState> state_rx, ReportSender reports);

}  // namespace corvanta::daemon::agent_dispatcher
