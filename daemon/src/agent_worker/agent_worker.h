#pragma once
// The agent worker: one task worked by one agent. The body of every run
// the dispatcher starts: it loads the task, builds the agent's prompt,
// resolves engine and model, records hand-over entries, runs a Claude CLI
// session, another model CLI (Gemini, Codex, Ollama) or the harness agent
// loop with the orchestrator's tools in worker mode, and reports progress
// and its outcome on the run's report queue. It never changes the task's
// status itself: the supervisors' callbacks do, from its reports.

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_dispatcher/agent_dispatcher.h"
#include "corvanta/agent/executors/config.h"
#include "corvanta/agent/executors/executor_type.h"
#include "corvanta/agent/harness/progress.h"
#include "corvanta/agent/task_tracker/task.h"
#include "handlers/agents/agents.h"
#include "handlers/tasks/tasks.h"

namespace corvanta::config {
struct ProviderConfig;
}
namespace corvanta::database {
class StateDatabase;
}
namespace corvanta::persistence {
class OrchestrationDb;
}
namespace corvanta::project_registry {
struct ProjectRegistry;
}
namespace corvanta::runtime {
template <class T>
class RwLock;
}
namespace corvanta::daemon::events {
class EventBus;
}

namespace corvanta::daemon::agent_worker {

using agent::executors::ExecutorType;
using agent::task_tracker::Task;
using agent_dispatcher::AgentReport;
using agent_dispatcher::AgentRunRequest;
using agent_dispatcher::AgentRunState;
using agent_dispatcher::ReportSender;
using agent_dispatcher::RunUsage;

// What every run reads; built once at start-up. Any handle may be absent
// (a run without a task store reports the task as not loadable).
struct WorkerContext {
  std::shared_ptr<const persistence::OrchestrationDb> db;
  handlers::tasks::TaskRecords records;
  std::shared_ptr<runtime::RwLock<config::ProviderConfig>> providers;
  std::shared_ptr<database::StateDatabase> state_db;
  std::shared_ptr<runtime::RwLock<project_registry::ProjectRegistry>> projects;
  std::shared_ptr<events::EventBus> events;
  // How often the sub-agents' supervisors drain (250 ms).
  std::chrono::milliseconds supervisor_period{250};
  // The account's limits as they are when a run starts (a kid account's);
  // none: the account sets none.
  std::function<agent::chat_orchestrator::ToolLimits()> account_limits;
};

// The dependencies every run shares, with this worker as the run body.
std::shared_ptr<agent_dispatcher::AgentWorkerDeps> make_worker_deps(std::shared_ptr<WorkerContext> context);

// The run body (agent_dispatcher::RunAgent).
boost::asio::awaitable<void> run_agent_on_task(AgentRunRequest request,
                                               std::shared_ptr<agent_dispatcher::AgentWorkerDeps> deps,
                                               runtime::CancellationToken cancel,
                                               runtime::WatchReceiver<AgentRunState> state, ReportSender reports);

// ---- engine and model --------------------------------------------------------

// The active provider's engine and model (handlers/agents, shared with the
// chat turns).
using handlers::agents::ActiveProvider;
using handlers::agents::active_provider_model;

struct Resolution {
  std::optional<std::string> model;
  ExecutorType type = ExecutorType::ClaudeCli;
  // the entry of providers.json whose key the run takes; none: the active one's
  std::optional<std::string> provider_id;
};
// The engine (the request's provider name over the active provider's) and
// the model: the request's when not empty, else the session's
// "model_override:{id}" setting when not empty, else the task's override,
// else the active provider's. No model is a gateway model until the
// gateway's catalogue is reachable from here.
// The session's chosen provider ("provider_override:{id}", when providers.json
// still holds it) stands in for the active one: an agent a chat turn hands
// work to runs where that turn ran.
Resolution resolve_model(const AgentRunRequest& request, const Task& task, const config::ProviderConfig& providers,
                         const std::optional<std::string>& session_override,
                         const std::optional<std::string>& session_provider = std::nullopt);
// The defaults with a 24-hour limit and the model in its engine's field
// (the Claude CLI gets its model on the command line instead).
agent::executors::ExecutorConfig worker_executor_config(const Resolution& r);
// The active provider's key for the run's engine (handlers/agents, shared
// with the chat turns).
using handlers::agents::provider_api_key_env;
// "Claude CLI", or "{engine}/{model}".
std::string provider_label(const Resolution& r);

// ---- prompt and hand-over ------------------------------------------------------

// The request's folder when absolute and existing, else the newest
// registered project's, else ".".
std::string resolve_working_dir(const project_registry::ProjectRegistry* projects, const AgentRunRequest& request);
std::string build_task_prompt(const Task& task, const AgentRunRequest& request);
std::string build_context_snapshot(const Task& task, const std::vector<std::string>& focus_files);
std::vector<std::string> handover_files(const Task& task, const std::vector<std::string>& focus_files);
// One more than the largest attempt in the task's hand-over log; 1 for none.
std::uint32_t next_attempt(const Task& task);
// The first `n` characters of `text`.
std::string first_chars(std::string_view text, std::size_t n);

// ---- what the run's tools may do -----------------------------------------------

// The run's limits: the task's allowed_tools within the asking run's limits
// (the request's), within those of the run that made the task (carried in
// its metadata), within the account's.
agent::chat_orchestrator::ToolLimits run_limits(const AgentRunRequest& request, const Task& task,
                                                const WorkerContext& ctx);

// ---- the harness run's helpers -------------------------------------------------

// The report of one loop progress event; none for events that report nothing.
std::optional<AgentReport> progress_report(const std::string& task_id, const agent::harness::AgentProgressEvent& event);

}  // namespace corvanta::daemon::agent_worker
