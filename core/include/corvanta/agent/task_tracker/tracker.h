#pragma once
// TaskTracker: the in-memory task board. It holds Task records by id, links
// them by dependencies without letting a cycle in, and answers which tasks
// may start, which wait, and how far the board has come.
//
// One tracker serves the whole daemon, so every operation takes the
// tracker's own lock for its whole length; queries hand out copies, which
// stay valid whatever happens to the board afterwards. Failures throw
// std::runtime_error with the message alone and leave the board unchanged.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvanta/agent/task_tracker/task.h"

namespace corvanta::agent::task_tracker {

// The most history entries a task keeps; older ones are dropped first.
inline constexpr std::size_t kMaxTaskHistory = 100;

struct TaskProgress {
  std::uint64_t total_tasks = 0;
  std::uint64_t completed_tasks = 0;  // status Completed
  std::uint64_t tasks_created = 0;
  float percent_complete = 0;  // completed / total * 100; 0 for an empty board

  friend bool operator==(const TaskProgress&, const TaskProgress&) = default;
};

class TaskTracker {
 public:
  // Takes the task over and appends a Created history entry ("Task '{}'
  // created", by `actor`), keeping the newest kMaxTaskHistory entries.
  // Throws "Task already exists: {}" when the id is held: replacing it
  // would drop the held task's history and leave stale links to it.
  void create_task(Task task, std::string_view actor);

  // A copy of the held task, or nothing.
  std::optional<Task> get_task(std::string_view id) const;
  // Changes the held task in place under the board's lock; false when no
  // such task is held. The id cannot change (it is put back), and the
  // dependency lists are the dependency operations' to keep consistent.
  // `change` must not call back into the tracker.
  bool update_task(std::string_view id, const std::function<void(Task&)>& change);

  // Makes `task_id` depend on `depends_on_id`, and records `task_id` among
  // the latter's `blocks`. Adding a link that exists changes nothing.
  // Throws "Task not found: {}", "Dependency task not found: {}", "Task
  // cannot depend on itself", "Adding this dependency would create a
  // circular dependency", checked in that order.
  void add_dependency(std::string_view task_id, std::string_view depends_on_id);
  // Removes the link both ways; removing a link that is not there succeeds.
  // Throws "Task not found: {}" and "Dependency task not found: {}".
  void remove_dependency(std::string_view task_id, std::string_view depends_on_id);

  // Pending, and every dependency is a held task that is Completed.
  bool is_task_ready(std::string_view id) const;

  // The lists below come in the order the tasks were created.
  // Pending tasks that may start.
  std::vector<Task> ready_tasks() const;
  // Pending tasks with dependencies that are not all met.
  std::vector<Task> blocked_tasks() const;
  // The held tasks that depend on `id` (its `blocks`, in that order); empty
  // when `id` is not held.
  std::vector<Task> dependent_tasks(std::string_view id) const;
  // Top-level tasks whose project_phase_id equals `column` byte for byte.
  std::vector<Task> tasks_in_column(std::string_view column) const;
  // Tasks that are not subtasks.
  std::vector<Task> top_level_tasks() const;

  TaskProgress progress_stats() const;
  // The ids in the order they were added.
  std::vector<std::string> creation_order() const;
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Task, Hash, std::equal_to<>>;

  const Task* find(std::string_view id) const;
  Task* find(std::string_view id);
  bool ready_locked(const Task& task) const;
  std::vector<Task> collect(const std::function<bool(const Task&)>& keep) const;

  mutable std::mutex mutex_;
  Map tasks_;
  std::deque<std::string> creation_order_;
  std::uint64_t tasks_created_ = 0;
};

}  // namespace corvanta::agent::task_tracker
