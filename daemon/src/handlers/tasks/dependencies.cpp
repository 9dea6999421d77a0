// Task dependencies: a task waits for the tasks in its depends_on list; each
// of those names it in its blocks list; is_blocked says it still waits.

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "handlers/mission_control/mission_control.h"
#include "handlers/tasks/internal.h"
#include "state/daemon_state.h"
#include "state/task_board.h"

namespace corvanta::daemon::handlers::tasks {

using protocol::WsResponse;

namespace {

// Whether `target` is reached from `from` along depends_on lists. Tasks that
// cannot be read end their path.
bool depends_on_transitively(const SqliteTaskStore& store, const std::string& from, const std::string& target) {
  std::set<std::string> seen{from};
  std::vector<std::string> todo{from};
  while (!todo.empty()) {
    const std::string id = std::move(todo.back());
    todo.pop_back();
    std::optional<Task> t;
    try {
      t = store.get_task(id);
    } catch (const std::exception&) {
    }
    if (!t) continue;
    for (const std::string& next : t->depends_on) {
      if (next == target) return true;
      if (seen.insert(next).second) todo.push_back(next);
    }
  }
  return false;
}

}  // namespace

WsResponse handle_add_task_dependency(DaemonState& state, const std::string& task_id, const std::string& depends_on) {
  if (!state.task_store)
    return protocol::error_response(500, fmt::format("Failed to add dependency: {}", kNoStore), true);
  const SqliteTaskStore& store = *state.task_store;
  {
    // A cycle would keep its tasks waiting for ever. The check and the
    // addition are one step, so two additions cannot close one together.
    std::lock_guard graph(state.task_locks->graph());
    if (task_id == depends_on || depends_on_transitively(store, depends_on, task_id))
      return protocol::error_response(
          400, fmt::format("Dependency would create a cycle: {} -> {}", task_id, depends_on), true);
    TaskLocks::Guard guard = state.task_locks->lock(task_id);
    // both ends must be tasks: a dependency on no task would hold its task for ever
    for (const std::string& id : {task_id, depends_on}) {
      TaskRead read = read_task(state, id);
      if (!read.task) return read.error;
    }
    try {
      store.add_task_dependency(task_id, depends_on);
    } catch (const std::exception& e) {
      return protocol::error_response(500, fmt::format("Failed to add dependency: {}", e.what()), true);
    }
  }
  const TaskUpdate reverse = update_task(state, depends_on, [&](Task& d) {
    if (std::find(d.blocks.begin(), d.blocks.end(), task_id) != d.blocks.end()) return false;
    d.blocks.push_back(task_id);
    return true;
  });
  if (reverse.outcome == TaskUpdate::Outcome::save_failed)
    lg().warn("Failed to save the blocks list of task {}: {}", depends_on, reverse.error);
  const TaskUpdate flag = update_task(state, task_id, [&](Task& t) {
    t.is_blocked = !dependencies_completed(store, t);
    return true;
  });
  if (flag.outcome == TaskUpdate::Outcome::save_failed)
    lg().warn("Failed to save the blocked flag of task {}: {}", task_id, flag.error);
  if (flag.task && flag.task->is_blocked) mission_control::hold_agents_of_task(state, task_id, depends_on);
  lg().info("Added dependency: {} depends on {}", task_id, depends_on);
  log_task_audit(store, task_id, "dependency_added", std::nullopt, depends_on, "user");
  return protocol::ok_response(fmt::format("Dependency added: {} -> {}", task_id, depends_on));
}

WsResponse handle_remove_task_dependency(DaemonState& state, const std::string& task_id, const std::string& depends_on) {
  if (!state.task_store)
    return protocol::error_response(500, fmt::format("Failed to remove dependency: {}", kNoStore), true);
  const SqliteTaskStore& store = *state.task_store;
  {
    TaskLocks::Guard guard = state.task_locks->lock(task_id);
    // an unknown task, or a dependency it does not have, is not found: the
    // store would change nothing and the answer would read as a removal
    TaskRead read = read_task(state, task_id);
    if (!read.task) return read.error;
    const std::vector<std::string>& list = read.task->depends_on;
    if (std::find(list.begin(), list.end(), depends_on) == list.end())
      return protocol::error_response(404, fmt::format("Task {} does not depend on {}", task_id, depends_on), true);
    try {
      store.remove_task_dependency(task_id, depends_on);
    } catch (const std::exception& e) {
      return protocol::error_response(500, fmt::format("Failed to remove dependency: {}", e.what()), true);
    }
  }
  const TaskUpdate reverse = update_task(state, depends_on, [&](Task& d) {
    std::erase(d.blocks, task_id);
    return true;
  });
  if (reverse.outcome == TaskUpdate::Outcome::save_failed)
    lg().warn("Failed to save the blocks list of task {}: {}", depends_on, reverse.error);
  bool was_blocked = false;
  const TaskUpdate flag = update_task(state, task_id, [&](Task& t) {
    was_blocked = t.is_blocked;
    t.is_blocked = !dependencies_completed(store, t);
    return true;
  });
  if (flag.outcome == TaskUpdate::Outcome::save_failed)
    lg().warn("Failed to save the blocked flag of task {}: {}", task_id, flag.error);
  if (was_blocked && flag.task && !flag.task->is_blocked)
    mission_control::release_agents_of_task(state, task_id,
                                            "Auto-released agent {} (task {} unblocked via dep removal)");
  log_task_audit(store, task_id, "dependency_removed", depends_on, std::nullopt, "user");
  return protocol::ok_response(fmt::format("Dependency removed: {} -> {}", task_id, depends_on));
}

WsResponse handle_get_task_dependencies(DaemonState& state, const std::string& task_id) {
  TaskRead read = read_task(state, task_id);
  if (!read.task) return read.error;
  const Task& t = *read.task;
  const bool blocked = !dependencies_completed(*state.task_store, t);
  return WsResponse{{protocol::ResponseKind::TaskDependencies,
                     protocol::TaskDependenciesData{t.id, t.depends_on, t.blocks, blocked}}};
}

}  // namespace corvanta::daemon::handlers::tasks
