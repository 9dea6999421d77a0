#pragma once
// Agents on stored tasks: the one way a task gets an agent (record it on the
// task, dispatch the run, supervise it), shared by the chat turn's spawn
// consumer, an agent run's own sub-agents and the SpawnAgent request; the
// supervisor that turns an agent's reports into task changes and events;
// and the agent requests (ListAgents, GetAgentStatus, SpawnAgent, StopAgent).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_dispatcher/agent_dispatcher.h"
#include "corvanta/agent/executors/executor_type.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/runtime/queue.h"
#include "handlers/agents/providers.h"
#include "handlers/tasks/tasks.h"

namespace corvanta::config {
struct ProviderConfig;
}
namespace corvanta::persistence {
class OrchestrationDb;
class ChangelogStore;
struct ChangelogRecord;
}
namespace corvanta::project_registry {
struct ProjectRegistry;
}
namespace corvanta::daemon::events {
class EventBus;
}

namespace corvanta::daemon::handlers::agents {

using agent_dispatcher::AgentDispatcher;
using agent_dispatcher::AgentReport;
using agent_dispatcher::AgentRunRequest;

// What a supervisor works with. Copies share the handles.
struct Supervision {
  std::shared_ptr<AgentDispatcher> dispatcher;
  tasks::TaskRecords records;
  std::shared_ptr<events::EventBus> events;  // none: reports are recorded, not sent
  // Called on the runtime, once a batch has been forwarded, with each state
  // the batch carried (mission control shows them on its board).
  std::function<void(const std::string& agent_id, const agent_dispatcher::AgentRunState&)> on_state = nullptr;
  // Called the same way with what a run that ended reported using.
  std::function<void(const std::string& agent_id, const agent_dispatcher::RunUsage&)> on_usage = nullptr;
};
Supervision supervision(const DaemonState& state);

// How often a supervisor drains its agent's queue.
inline constexpr std::chrono::milliseconds kSupervisorPeriod{250};

// Hands each report to its task callback, then sends its event; an end
// state (Stopped, Completed or Failed) unregisters the agent. Blocks on the
// task store. Returns whether the batch held an end state.
bool forward_reports(const Supervision& s, const std::string& agent_id, std::vector<AgentReport> reports);

// Dispatches the request (registered before the call returns), then every `period` drains the agent's reports
// into forward_reports, until the dispatcher no longer knows the agent.
// The store work of each cycle runs on the blocking pool.
boost::asio::awaitable<void> supervise_agent(Supervision s, AgentRunRequest request,
                                             std::chrono::milliseconds period = kSupervisorPeriod);
// The same, started on the dispatcher's runtime without waiting.
void start_supervisor(Supervision s, AgentRunRequest request, std::chrono::milliseconds period = kSupervisorPeriod);

// Who asks for agents on stored tasks, and where they work.
struct SpawnSource {
  // Saved with the task; its orchestration session's project folder is
  // the agent's first choice of working folder.
  std::optional<std::string> session_id;
  // The working folder when the session gives none.
  std::optional<std::string> fallback_working_dir;
  // The audit row's actor: "Orchestrator" for a chat turn, "SubAgent" for
  // an agent's own sub-agents.
  std::string actor = "Orchestrator";
  // The start of each log line: "spawn_agent", "spawn_agent (worker)".
  std::string log_prefix = "spawn_agent";
  // Used by the supervisors' requests; 250 ms unless a test shortens it.
  std::chrono::milliseconds period = kSupervisorPeriod;
  // What the asking run's tools may do: each agent's run holds them too.
  agent::chat_orchestrator::ToolLimits limits;
  // Told of each agent once its task is saved, before its run is
  // dispatched (mission control puts a chat's agents on its board).
  std::function<void(const std::string& agent_id, const std::string& agent_type, const tasks::Task& task)> on_spawned =
      nullptr;
};

struct SpawnOutcome {
  enum class Kind { spawned, unknown_task, already_running, no_working_dir, save_failed };
  Kind kind = Kind::unknown_task;
  std::string agent_id;    // spawned, already_running (the running agent)
  std::string agent_type;  // spawned
};

// Gives the stored task a new agent "agent-{uuid}": skipped when its
// assigned agent is still registered, or when no working folder is found
// (the session's project folder, else the fallback; the task stays as it
// is); otherwise the task is saved with the agent and InProgress, the
// audit row "agent_spawned" and the changelog row written, the source's
// on_spawned told, and the run dispatched and supervised. Blocks on the
// task store.
SpawnOutcome spawn_agent_for_task(const Supervision& s, const persistence::OrchestrationDb* db,
                                  const SpawnSource& source, const std::string& task_id);

// Takes task ids from `ids` until it is closed and empty, one at a time,
// and spawns an agent for each (store work on the blocking pool). Ends
// early when the dispatcher is gone.
boost::asio::awaitable<void> consume_spawn_requests(runtime::QueueReceiver<std::string> ids,
                                                    std::weak_ptr<AgentDispatcher> dispatcher, Supervision s,
                                                    std::shared_ptr<const persistence::OrchestrationDb> db,
                                                    SpawnSource source);

// The folder of the registered project opened last; none without projects.
std::optional<std::string> newest_project_folder(const project_registry::ProjectRegistry& registry);

// The agent type of a task: its role's name in lower case.
std::string agent_type_of(const tasks::Task& task);

// The changelog entries a run's task tools report, each stored on the
// blocking pool, until `entries` is closed and empty; a failed insert is
// logged and the next entry goes on. Without a store they are dropped.
boost::asio::awaitable<void> store_changelog_entries(runtime::QueueReceiver<persistence::ChangelogRecord> entries,
                                                     std::shared_ptr<const persistence::ChangelogStore> store);

// Request handlers; they block on the stores.
protocol::WsResponse handle_list_agents(DaemonState& state);
protocol::WsResponse handle_get_agent_status(DaemonState& state, const std::string& agent_id);
protocol::WsResponse handle_spawn_agent(DaemonState& state, const std::string& task_id, const std::string& agent_type);
protocol::WsResponse handle_stop_agent(DaemonState& state, const std::string& agent_id);
// The runs that ended on the tasks of `project_id` (every project when none
// or empty), newest first, from the stored tasks' hand-over logs.
protocol::WsResponse handle_list_agent_runs(DaemonState& state, const std::optional<std::string>& project_id);

}  // namespace corvanta::daemon::handlers::agents
