#pragma once
// The swarm: task dependencies drive agents without a user. One background
// task follows the event channel; when a task of the daemon-wide tracker
// completes, each task it blocks whose dependencies are now all completed
// gets an agent, at most five dispatches at a time; when one fails, the
// tasks it blocks are marked blocked. The tracker follows the task board:
// before each status event it takes the board's stored tasks, and a task
// the board releases ("blocked" -> "unblocked", sent when the last task it
// waited on completes) gets its agent when it is ready.
//
// Every run the swarm starts is supervised like any other agent's: its
// reports reach the task callbacks and events, and it is unregistered at
// its end.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_dispatcher/agent_dispatcher.h"
#include "corvanta/runtime/cancellation.h"

namespace boost::asio {
class io_context;
}
namespace corvanta::agent::task_tracker {
class TaskTracker;
struct Task;
}  // namespace corvanta::agent::task_tracker
namespace corvanta::runtime {
class Semaphore;
}
namespace corvanta::daemon::events {
class EventBus;
}

namespace corvanta::daemon::swarm_orchestrator {

using agent_dispatcher::AgentReport;
using agent_dispatcher::AgentRunRequest;

// Hands a batch of a run's reports to the task callbacks and their events
// and unregisters the agent at an end state (start-up passes the agents'
// supervision). Runs on the blocking pool.
using ForwardReports = std::function<void(const std::string& agent_id, std::vector<AgentReport> reports)>;

// How often a swarm run's reports are drained.
inline constexpr std::chrono::milliseconds kSupervisorPeriod{250};

// The tasks the swarm has dispatched: each at most once, so a completion
// reported twice (or found again after missed events) starts nothing more.
struct SpawnsInFlight {
  std::mutex mutex;
  std::set<std::string> task_ids;
  std::size_t supervising = 0;  // spawn tasks not yet ended

  std::size_t live() {
    std::lock_guard lock(mutex);
    return supervising;
  }
};

// The task board's stored tasks (blocking: read on the blocking pool).
using BoardTasks = std::function<std::vector<agent::task_tracker::Task>()>;

struct Swarm {
  std::shared_ptr<agent::task_tracker::TaskTracker> tracker;
  // When set, the tracker is brought up to date from it before each status
  // event; a failed read leaves the tracker as it was.
  BoardTasks board;
  std::shared_ptr<agent_dispatcher::AgentDispatcher> dispatcher;
  // The daemon's event bus: the swarm follows it and sends on it.
  std::shared_ptr<events::EventBus> events;
  std::shared_ptr<runtime::Semaphore> spawn_limit;
  runtime::CancellationToken shutdown;
  ForwardReports forward;
  std::chrono::milliseconds supervisor_period = kSupervisorPeriod;
  std::shared_ptr<SpawnsInFlight> in_flight = std::make_shared<SpawnsInFlight>();
};

// The request for a ready task: its assigned agent or "swarm-agent-{id}",
// the role's name as listed ("Coder"), its files, tools, model and prompt.
AgentRunRequest swarm_run_request(const agent::task_tracker::Task& task);

// Puts the board's tasks into the tracker: new ones are added, held ones
// replaced by the stored copy (dependency lists included, which the board
// keeps consistent both ways).
void follow_board(agent::task_tracker::TaskTracker& tracker, std::vector<agent::task_tracker::Task> tasks);

// The swarm task: subscribes at once, then handles events until the
// shutdown token is cancelled or the channel closes.
boost::asio::awaitable<void> run_swarm_orchestrator(Swarm swarm);
// Starts it on `io` without waiting; subscribed before it returns.
void start_swarm_orchestrator(boost::asio::io_context& io, Swarm swarm);

// One spawn: waits for a permit, dispatches, sends AgentSpawned, gives the
// permit back, then supervises the run to its end.
boost::asio::awaitable<void> spawn_swarm_agent(Swarm swarm, std::string task_id, AgentRunRequest request);

}  // namespace corvanta::daemon::swarm_orchestrator
