// task_get, task_list, task_complete, the dependency tools and
// task_add_subtask. Only task_list answers without a store: from the
// tracker, else with a warning.

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "task_tools/task_args.h"
#include "agent/chat_orchestrator/tool_arms.h"
#include "corvanta/agent/chat_orchestrator/task_tools.h"
#include "corvanta/agent/chat_orchestrator/tool_channels.h"
#include "corvanta/crypto/crypto.h"

namespace corvanta::agent::chat_orchestrator::task_tools {

namespace asio = boost::asio;
using persistence::SqliteTaskStore;
using task_tracker::Task;
using task_tracker::TaskPhase;
using task_tracker::TaskStatus;

namespace {

std::string_view marker(TaskStatus s) {
  switch (s) {
    case TaskStatus::Pending: return "[ ]";
    case TaskStatus::InProgress: return "[~]";
    case TaskStatus::Review: return "[?]";
    case TaskStatus::Completed: return "[x]";
    case TaskStatus::Failed: return "[!]";
    case TaskStatus::Skipped: return "[-]";
    case TaskStatus::Blocked: return "[#]";
  }
  return "[ ]";
}

// The status a board column lists; none for a text that filters nothing.
std::optional<TaskStatus> column_filter(std::string_view column) {
  for (std::string_view n : {"todo", "pending", "backlog"}) {
    if (column == n) return TaskStatus::Pending;
  }
  for (std::string_view n : {"doing", "inprogress", "in_progress"}) {
    if (column == n) return TaskStatus::InProgress;
  }
  for (std::string_view n : {"done", "complete", "completed"}) {
    if (column == n) return TaskStatus::Completed;
  }
  for (std::string_view n : {"failed", "blocked"}) {
    if (column == n) return TaskStatus::Failed;
  }
  return std::nullopt;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

struct ListArgs {
  std::optional<std::string> column;
  std::optional<std::string> phase_id;
  bool only_blocked = false;
  bool only_ready = false;
  std::uint64_t limit = 50;

  std::string filter_text() const {
    std::vector<std::string> f;
    if (column) f.push_back(fmt::format("column={}", *column));
    if (phase_id) f.push_back(fmt::format("phase={}", *phase_id));
    if (only_blocked) f.emplace_back("only_blocked");
    if (only_ready) f.emplace_back("only_ready");
    return f.empty() ? std::string("none") : join(f, ", ");
  }
};

// The column filter and the limit, then the header and the task lines.
std::string board_text(std::vector<Task>& tasks, const ListArgs& a) {
  if (a.column) {
    if (auto status = column_filter(*a.column)) {
      std::erase_if(tasks, [&](const Task& t) { return t.status != *status; });
    }
  }
  if (tasks.size() > a.limit) tasks.resize(a.limit);
  std::string out = fmt::format("Task list ({} tasks found):\nFilters: {}\n\n", tasks.size(), a.filter_text());
  if (tasks.empty()) out += "No tasks found matching the criteria.\n";
  for (const Task& t : tasks) {
    std::string deps = t.depends_on.empty() ? "" : fmt::format(" (depends on: {})", join(t.depends_on, ", "));
    out += fmt::format("{} {} - {} [P{}]{}\n", marker(t.status), t.id, t.title, t.priority, deps);
  }
  return out;
}

}  // namespace

asio::awaitable<ToolExecutionResult> task_get_tool(const RunState& state, const ToolArguments& args) {
  using namespace task_args;
  const std::optional<std::string> id = text(args, "task_id");
  if (!id) throw std::runtime_error("task_get requires 'task_id' argument");
  const bool with_subtasks = flag(args, "include_subtasks");
  if (!state.task_store) co_return arms::refused("Task store not configured. Use GUI to view task details.");
  struct Loaded {
    std::optional<Task> task;
    std::vector<Task> subtasks;
    std::string error;
  };
  auto run = on_store(state.task_store, [id = *id, with_subtasks](const SqliteTaskStore& store) {
    Loaded r;
    try {
      r.task = store.get_task(id);
    } catch (const std::exception& e) {
      r.error = e.what();
      return r;
    }
    if (r.task && with_subtasks) {
      try {
        r.subtasks = store.list_subtasks(id);
      } catch (const std::exception& e) {
        task_log().warn("Subtasks of {} not listed: {}", id, e.what());
      }
    }
    return r;
  });
  Loaded r = co_await std::move(run);
  if (!r.error.empty()) co_return arms::refused(fmt::format("Failed to load task: {}", r.error));
  if (!r.task) co_return arms::refused(fmt::format("Task not found: {}", *id));
  const Task& t = *r.task;
  std::string out =
      fmt::format("Task: {}\n- ID: {}\n- Status: {}\n- Priority: {}\n- Phase: {}\n- Description: {}\n", t.title, t.id,
                  task_tracker::to_string(t.status), t.priority, task_tracker::to_string(t.phase), t.description);
  if (!t.depends_on.empty()) out += fmt::format("- Dependencies: {}\n", join(t.depends_on, ", "));
  if (t.assigned_agent_id) out += fmt::format("- Assigned to: {}\n", *t.assigned_agent_id);
  if (!r.subtasks.empty()) {
    out += "\nSubtasks:\n";
    for (const Task& s : r.subtasks) {
      out += fmt::format("  - {} ({}): {}\n", s.id, task_tracker::to_string(s.status), s.title);
    }
  }
  co_return arms::succeeded(std::move(out));
}

asio::awaitable<ToolExecutionResult> task_list_tool(const RunState& state, const ToolArguments& args) {
  using namespace task_args;
  ListArgs a;
  a.column = text(args, "column");
  a.phase_id = text(args, "phase_id");
  a.only_blocked = flag(args, "only_blocked");
  a.only_ready = flag(args, "only_ready");
  a.limit = integer(args, "limit").value_or(50);

  if (state.task_store) {
    auto run = on_store(state.task_store, [](const SqliteTaskStore& store) { return store.list_tasks(); });
    std::vector<Task> tasks;
    std::string error;
    try {
      tasks = co_await std::move(run);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // an empty board here would tell the model there is no work
    if (!error.empty()) co_return arms::refused(fmt::format("Failed to list tasks: {}", error));
    if (a.only_blocked) {
      std::erase_if(tasks, [](const Task& t) { return !t.is_blocked; });
    } else if (a.only_ready) {
      std::erase_if(tasks, [](const Task& t) { return t.status != TaskStatus::Pending || !t.depends_on.empty(); });
    } else if (a.phase_id) {
      std::erase_if(tasks, [&](const Task& t) { return !iequals_ascii(task_tracker::to_string(t.phase), *a.phase_id); });
    }
    std::string out = board_text(tasks, a);
    std::size_t done = 0;
    for (const Task& t : tasks) done += t.status == TaskStatus::Completed ? 1 : 0;
    out += fmt::format("\nProgress: {}/{} tasks completed", done, tasks.size());
    co_return arms::succeeded(std::move(out));
  }
  if (state.task_tracker) {
    SharedTaskTracker& shared = *state.task_tracker;
    auto lock = shared.lock.lock();
    auto guard = co_await std::move(lock);
    const task_tracker::TaskTracker& tracker = shared.tracker;
    std::vector<Task> tasks;
    if (a.only_blocked) {
      tasks = tracker.blocked_tasks();
    } else if (a.only_ready) {
      tasks = tracker.ready_tasks();
    } else if (a.phase_id) {
      tasks = tracker.tasks_in_column(*a.phase_id);
    } else {
      tasks = tracker.top_level_tasks();
    }
    std::string out = board_text(tasks, a);
    const task_tracker::TaskProgress p = tracker.progress_stats();
    // nearbyint under the default rounding mode: ties go to even
    out += fmt::format("\nProgress: {}/{} tasks completed ({}%)", p.completed_tasks, p.total_tasks,
                       static_cast<long long>(std::nearbyint(p.percent_complete)));
    co_return arms::succeeded(std::move(out));
  }
  co_return arms::succeeded(fmt::format(
      "Task list query:\n- Filters: {}\n- Limit: {}\n\n[WARNING] TaskTracker not connected. Use GUI to view "
      "tasks.",
      a.filter_text(), a.limit));
}

asio::awaitable<ToolExecutionResult> task_complete_tool(const RunState& state, const ToolArguments& args) {
  using namespace task_args;
  const std::optional<std::string> id = text(args, "task_id");
  if (!id) throw std::runtime_error("task_complete requires 'task_id' argument");
  const std::optional<std::string> notes = text(args, "agent_notes");
  const std::string test_status = text(args, "test_status").value_or("passed");
  const std::optional<std::string> test_output = text(args, "test_output");
  const std::vector<std::string> files = list(args, "modified_files");
  if (!state.task_store) co_return arms::refused("Task store not configured. Use GUI to complete tasks.");

  const TaskStatus status = test_status == "failed" ? TaskStatus::Failed : TaskStatus::Completed;
  struct Outcome {
    bool found = false;
    std::string error;
  };
  auto run = on_store(state.task_store, [id = *id, session = state.session_id, notes, test_status, test_output, files,
                                         status](const SqliteTaskStore& store) {
    Outcome r;
    try {
      const auto held = store.locks()->lock(id);
      std::optional<Task> task = store.get_task(id);
      if (!task) return r;
      r.found = true;
      // the verdict's details stay with the task for whoever reads it next
      task->metadata.insert_or_assign("test_status", json::Value(test_status));
      if (notes) task->agent_notes = notes;
      if (test_output) task->test_output = test_output;
      if (!files.empty()) task->modified_files.assign(files.begin(), files.end());
      task->status = status;
      store.save_task(*task, filing_session(store, session, id));
      store.set_task_status(id, status);
    } catch (const std::exception& e) {
      r.error = e.what();
    }
    return r;
  });
  Outcome r = co_await std::move(run);
  if (!r.error.empty()) co_return arms::refused(fmt::format("Failed to complete task: {}", r.error));
  if (!r.found) co_return arms::refused(fmt::format("Task not found: {}", *id));
  std::string out = fmt::format("Completed task {}:\n- Status: {}\n- Test status: {}", *id,
                                task_tracker::to_string(status), test_status);
  if (notes) out += fmt::format("\n- Agent notes: {} chars", notes->size());
  if (test_output) out += fmt::format("\n- Test output: {} chars", test_output->size());
  if (!files.empty()) out += fmt::format("\n- Modified files: {}", join(files, ", "));
  co_return arms::succeeded(std::move(out));
}

namespace {

asio::awaitable<ToolExecutionResult> change_dependency(const RunState& state, const ToolArguments& args, bool add) {
  using namespace task_args;
  const std::string_view tool = add ? "task_add_dependency" : "task_remove_dependency";
  const std::optional<std::string> id = text(args, "task_id");
  if (!id) throw std::runtime_error(fmt::format("{} requires 'task_id' argument", tool));
  const std::optional<std::string> dep = text(args, "depends_on_id");
  if (!dep) throw std::runtime_error(fmt::format("{} requires 'depends_on_id' argument", tool));
  if (!state.task_store) co_return arms::refused("Task store not configured. Use GUI to manage dependencies.");
  auto run = on_store(state.task_store, [id = *id, dep = *dep, add](const SqliteTaskStore& store) -> std::string {
    try {
      if (add) {
        // a dependency on a task nobody holds would never be met
        if (dep != id && !store.get_task(dep)) throw persistence::error_task_not_found(dep);
        store.add_task_dependency(id, dep);
      } else {
        store.remove_task_dependency(id, dep);
      }
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  });
  const std::string error = co_await std::move(run);
  if (!error.empty()) {
    co_return arms::refused(fmt::format("Failed to {} dependency: {}", add ? "add" : "remove", error));
  }
  if (add) {
    co_return arms::succeeded(fmt::format(
        "Added dependency:\n- Task {} now depends on task {}\n- Task {} will be blocked until {} is complete", *id,
        *dep, *id, *dep));
  }
  co_return arms::succeeded(fmt::format("Removed dependency:\n- Task {} no longer depends on task {}", *id, *dep));
}

}  // namespace

asio::awaitable<ToolExecutionResult> task_add_dependency_tool(const RunState& state, const ToolArguments& args) {
  auto run = change_dependency(state, args, true);
  co_return co_await std::move(run);
}

asio::awaitable<ToolExecutionResult> task_remove_dependency_tool(const RunState& state, const ToolArguments& args) {
  auto run = change_dependency(state, args, false);
  co_return co_await std::move(run);
}

asio::awaitable<ToolExecutionResult> task_add_subtask_tool(const RunState& state, const ToolArguments& args) {
  using namespace task_args;
  const std::optional<std::string> parent = text(args, "parent_task_id");
  if (!parent) throw std::runtime_error("task_add_subtask requires 'parent_task_id' argument");
  const std::optional<std::string> title = text(args, "title");
  if (!title) throw std::runtime_error("task_add_subtask requires 'title' argument");
  const std::string description = text(args, "description").value_or("");
  if (!state.task_store) co_return arms::refused("Task store not configured. Use GUI to create subtasks.");

  Task sub = persistence::task_store::new_task();
  sub.id = crypto::new_uuid();
  sub.title = *title;
  sub.description = description;
  sub.phase = TaskPhase::Implementation;
  sub.agent = task_tracker::AgentRole::Coder;
  sub.status = TaskStatus::Pending;
  file_under_project(state, sub);
  auto run = on_store(state.task_store,
                      [sub, parent = *parent, session = state.session_id](const SqliteTaskStore& store) -> std::string {
                        try {
                          store.add_subtask(parent, sub, session);
                        } catch (const std::exception& e) {
                          return e.what();
                        }
                        return {};
                      });
  const std::string error = co_await std::move(run);
  if (!error.empty()) co_return arms::refused(fmt::format("Failed to create subtask: {}", error));
  co_return arms::succeeded(fmt::format(
      "Created subtask:\n- Subtask ID: {}\n- Parent task: {}\n- Title: {}\n- Status: Pending", sub.id, *parent, *title));
}

}  // namespace corvanta::agent::chat_orchestrator::task_tools
