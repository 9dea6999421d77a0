// spawn_agent, agent_<name> and bootstrap_agent_team: the orchestrator hands
// stored tasks to agents by queuing their ids on the run's spawn channel.
// Everything an agent needs travels in the stored task; the channel's owner
// starts the runs, so these tools never wait for an agent.

#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "task_tools/task_args.h"
#include "agent/chat_orchestrator/tool_arms.h"
#include "corvanta/agent/chat_orchestrator/task_tools.h"

namespace corvanta::agent::chat_orchestrator::tool_executor {

namespace asio = boost::asio;
using persistence::SqliteTaskStore;
using task_tracker::Task;
using task_tracker::TaskStatus;

namespace {

enum class Prepared : std::uint8_t { ready, not_found };

}  // namespace

asio::awaitable<ToolExecutionResult> spawn_agent_tool(const RunState& state, const ToolArguments& args) {
  using namespace task_args;
  const std::optional<std::string> id = text(args, "task_id");
  if (!id) co_return arms::refused("spawn_agent requires 'task_id'");
  if (!state.task_store) {
    co_return arms::refused(
        "spawn_agent requires canonical task storage. The orchestrator must create and persist a task before spawning "
        "work.");
  }
  const std::optional<std::string> agent_id = text(args, "agent_id");
  const std::optional<std::string> instructions = text(args, "instructions");
  const std::optional<std::string> context = text(args, "context");
  const std::vector<std::string> files = list(args, "files_to_touch");

  auto prepare = on_store(state.task_store, [id = *id, session = state.session_id, agent_id, instructions, context,
                                             files](const SqliteTaskStore& store) {
    // the task's own lock around the read-change-save: the spawn consumer
    // saves the same row when it gives the task its agent
    const auto held = store.locks()->lock(id);
    std::optional<Task> task;
    try {
      task = store.get_task(id);
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("failed to load task '{}': {}", id, e.what()));
    }
    if (!task) return Prepared::not_found;
    // only a value that differs is a change: a save writes the whole row,
    // so a repeated call would put back what the spawn consumer has just
    // written (the agent and InProgress) and a second agent would start
    bool changed = false;
    if (agent_id && task->assigned_agent_id != agent_id) {
      task->assigned_agent_id = agent_id;
      changed = true;
    }
    if (instructions && task->agent_prompt != instructions) {
      task->agent_prompt = instructions;
      changed = true;
    }
    if (context && !context->empty() && task->description.empty()) {
      task->description = *context;
      changed = true;
    }
    if (!files.empty()) {
      const std::vector<task_tracker::TaskPath> wanted(files.begin(), files.end());
      if (task->files_to_work_on != wanted) {
        task->files_to_work_on = wanted;
        changed = true;
      }
    }
    if (changed) store.save_task(*task, filing_session(store, session, id));
    return Prepared::ready;
  });
  if (co_await std::move(prepare) == Prepared::not_found) {
    co_return arms::refused(fmt::format("spawn_agent requires a persisted task. Task '{}' was not found.", *id));
  }
  if (!state.spawn_sender) {
    executor_log().warn("spawn_agent called but no spawn channel is wired (task: {})", *id);
    co_return arms::refused(
        "Agent spawning is not available in this context. Ensure the daemon wires the spawn channel to the "
        "orchestrator.");
  }
  if (!state.spawn_sender->send(*id)) throw std::runtime_error("spawn channel closed: channel closed");
  executor_log().info("spawn_agent: queued task {} for agent execution", *id);
  co_return arms::succeeded(fmt::format(
      "Agent spawned for task '{}'. It is now running asynchronously. You can check progress via list_tasks.", *id));
}

asio::awaitable<ToolExecutionResult> delegate_to_agent(const RunState& state, std::string_view tool_name,
                                                       const ToolArguments& args) {
  const std::string name(tool_name.substr(std::min<std::size_t>(6, tool_name.size())));
  // A made-up id would only come back as "not found": say what is missing.
  if (!task_args::text(args, "task_id")) {
    co_return arms::refused(
        fmt::format("agent_{} requires the 'task_id' of a stored task; create one with task_create first", name));
  }
  ToolArguments call = args;
  const std::string description = task_args::text(args, "task").value_or("Delegated task");
  call.insert_or_assign("agent_id", json::Value(name));
  if (auto it = call.find("context"); it != call.end()) {
    json::Value context = std::move(it->second);
    call.erase(it);
    call.insert_or_assign("instructions", std::move(context));
  }
  call.insert_or_assign("description", json::Value(description));
  auto run = spawn_agent_tool(state, call);
  co_return co_await std::move(run);
}

asio::awaitable<ToolExecutionResult> bootstrap_agent_team_tool(const RunState& state, const ToolArguments& args) {
  using namespace task_args;
  executor_log().info("bootstrap_agent_team: an objective of {} bytes",
                      text(args, "objective").value_or("swarm bootstrap").size());
  if (!state.spawn_sender) {
    co_return arms::refused(
        "Agent spawning is not available in this context. Ensure the daemon wires the spawn channel.");
  }
  if (!state.task_store) co_return arms::refused("No task store available — cannot list pending tasks.");

  auto select = on_store(state.task_store, [](const SqliteTaskStore& store) {
    std::vector<Task> ready;
    std::vector<Task> tasks;
    try {
      tasks = store.list_tasks();
    } catch (const std::exception& e) {
      executor_log().warn("bootstrap_agent_team: tasks not listed: {}", e.what());
    }
    for (Task& t : tasks) {
      if (t.status != TaskStatus::Pending) continue;
      bool met = true;
      for (const std::string& dep : t.depends_on) {
        try {
          std::optional<Task> d = store.get_task(dep);
          // an id nobody holds is counted as done
          if (d && d->status != TaskStatus::Completed) met = false;
        } catch (const std::exception& e) {
          // a dependency that cannot be read may well be unfinished
          executor_log().warn("bootstrap_agent_team: dependency {} of {} not read: {}", dep, t.id, e.what());
          met = false;
        }
        if (!met) break;
      }
      if (met) ready.push_back(std::move(t));
    }
    return ready;
  });
  const std::vector<Task> ready = co_await std::move(select);
  if (ready.empty())
    co_return arms::succeeded("No pending non-blocked tasks found. Create tasks first with create_task.");
  std::vector<std::string> lines;
  std::size_t failed = 0;
  for (const Task& t : ready) {
    if (state.spawn_sender->send(t.id)) {
      lines.push_back(fmt::format("• {} ({})", t.title, std::string_view(t.id).substr(0, 8)));
    } else {
      ++failed;
    }
  }
  std::string out = fmt::format("Bootstrap complete. Spawned {} agent(s) for pending tasks:\n{}", lines.size(),
                                fmt::join(lines, "\n"));
  if (failed > 0) out += fmt::format("\n\nFailed to queue {} task(s) — spawn channel may be closing.", failed);
  co_return arms::succeeded(std::move(out));
}

}  // namespace corvanta::agent::chat_orchestrator::tool_executor
