/*
 * Holds tasks in memory with the dependency links between them and answers which are ready,
 * blocked or finished. One mutex guards the task map, the creation order and the created counter;
 * public methods take it, while find and ready_locked expect it to be held. Each link is stored
 * twice, in depends_on of the waiting task and in blocks of the other, and add_dependency and
 * remove_dependency change both sides together. Queries return copies, so callers never hold
 * references into the map.
 */
#include "corvanta/agent/task_tracker/tracker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <unordered_set>

#include "corvanta/crypto/crypto.h"

namespace corvanta::agent::task_tracker {

namespace {

TaskTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

void erase_all(std::vector<std::string>& list, std::string_view id) { std::erase(list, id); }

bool holds(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

// Takes no lock, so the caller must hold mutex_ for as long as it uses the pointer. An unknown id
// gives nullptr.
const Task* TaskTracker::find(std::string_view id) const {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : &it->second;
}

Task* TaskTracker::find(std::string_view id) {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : &it->second;
}

void TaskTracker::create_task(Task task, std::string_view actor) {
  std::lock_guard lock(mutex_);
  if (find(task.id)) throw std::runtime_error(fmt::format("Task already exists: {}", task.id));
  TaskHistoryEntry created;
  created.id = crypto::new_uuid();
  created.timestamp = now();
  created.event_type.kind = TaskEventType::Kind::Created;
  created.message = fmt::format("Task '{}' created", task.title);
  created.actor = std::string(actor);
  task.history.push_back(std::move(created));
  // The new entry is already in the list, so the oldest ones are dropped and the creation record
  // stays.
  if (task.history.size() > kMaxTaskHistory)
    task.history.erase(task.history.begin(),
                       task.history.begin() + static_cast<std::ptrdiff_t>(task.history.size() - kMaxTaskHistory));
  // The id is copied before the task is moved into the map, because the moved-from task can no
  // longer be relied on to supply it for creation_order_.
  std::string id = task.id;
  tasks_.emplace(id, std::move(task));
  creation_order_.push_back(std::move(id));
  ++tasks_created_;
}

std::optional<Task> TaskTracker::get_task(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const Task* t = find(id);
  if (!t) return std::nullopt;
  return *t;
}

bool TaskTracker::update_task(std::string_view id, const std::function<void(Task&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  // The change runs on the stored task with mutex_ held, so it should be short, and other threads
  // see either none of it or the whole.
  change(it->second);
  // The map key is the true id. Restoring it undoes any change the callback made to the id, which
  // would otherwise leave the task stored under one name and carrying another.
  it->second.id = it->first;
  return true;
}

void TaskTracker::add_dependency(std::string_view task_id, std::string_view depends_on_id) {
  std::lock_guard lock(mutex_);
  Task* task = find(task_id);
  if (!task) throw std::runtime_error(fmt::format("Task not found: {}", task_id));
  Task* dependency = find(depends_on_id);
  if (!dependency) throw std::runtime_error(fmt::format("Dependency task not found: {}", depends_on_id));
  if (task_id == depends_on_id) throw std::runtime_error("Task cannot depend on itself");

  // A cycle closes when task_id is reachable from the new dependency over
  // depends_on links; each task is walked once.
  std::vector<std::string_view> stack{depends_on_id};
  // The views point into strings of the stored tasks. They stay valid because the lock is held and
  // no list changes until the walk is over.
  std::unordered_set<std::string_view> visited;
  while (!stack.empty()) {
    std::string_view id = stack.back();
    stack.pop_back();
    // If B already depends on A, then making A depend on B starts at B, pushes A from its
    // depends_on and meets task_id here. The throw comes before either list is touched.
    if (id == task_id) throw std::runtime_error("Adding this dependency would create a circular dependency");
    if (!visited.insert(id).second) continue;
    // An id that has no task ends that branch of the walk without an error.
    if (const Task* t = find(id))
      for (const auto& next : t->depends_on)
        if (!visited.contains(next)) stack.push_back(next);
  }

  // Adding a link that is already there succeeds without a change, so depends_on holds no
  // duplicate from this method.
  if (holds(task->depends_on, depends_on_id)) return;
  task->depends_on.emplace_back(depends_on_id);
  if (!holds(dependency->blocks, task_id)) dependency->blocks.emplace_back(task_id);
}

void TaskTracker::remove_dependency(std::string_view task_id, std::string_view depends_on_id) {
  std::lock_guard lock(mutex_);
  Task* task = find(task_id);
  if (!task) throw std::runtime_error(fmt::format("Task not found: {}", task_id));
  Task* dependency = find(depends_on_id);
  if (!dependency) throw std::runtime_error(fmt::format("Dependency task not found: {}", depends_on_id));
  // Erasing an id that is not listed does nothing, so removing a link that never existed is not an
  // error as long as both tasks exist.
  erase_all(task->depends_on, depends_on_id);
  erase_all(dependency->blocks, task_id);
}

bool TaskTracker::ready_locked(const Task& task) const {
  if (task.status != TaskStatus::Pending) return false;
  // With no dependencies this is true, so a pending task without any is ready at once. A
  // dependency whose task cannot be found counts as not completed and holds the task back.
  return std::all_of(task.depends_on.begin(), task.depends_on.end(), [&](const std::string& id) {
    const Task* d = find(id);
    return d && d->status == TaskStatus::Completed;
  });
}

bool TaskTracker::is_task_ready(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const Task* t = find(id);
  return t && ready_locked(*t);
}

std::vector<Task> TaskTracker::collect(const std::function<bool(const Task&)>& keep) const {
  std::lock_guard lock(mutex_);
  std::vector<Task> out;
  // Walking creation_order_ gives results in the order the tasks were made, whatever the order of
  // the map. The predicate runs under the lock, so it must use ready_locked and not is_task_ready,
  // which would lock again.
  for (const auto& id : creation_order_)
    if (const Task* t = find(id); t && keep(*t)) out.push_back(*t);
  return out;
}

std::vector<Task> TaskTracker::ready_tasks() const {
  return collect([&](const Task& t) { return ready_locked(t); });
}

std::vector<Task> TaskTracker::blocked_tasks() const {
  // Pending tasks split cleanly: with no dependencies or completed ones they are ready, otherwise
  // they are blocked.
  return collect(
      [&](const Task& t) { return t.status == TaskStatus::Pending && !t.depends_on.empty() && !ready_locked(t); });
}

std::vector<Task> TaskTracker::dependent_tasks(std::string_view id) const {
  std::lock_guard lock(mutex_);
  std::vector<Task> out;
  // Uses the stored reverse links, so there is no scan over the other tasks. An unknown id gives
  // an empty list, the same as a task that nothing waits for.
  if (const Task* t = find(id))
    for (const auto& dependant : t->blocks)
      if (const Task* d = find(dependant)) out.push_back(*d);
  return out;
}

std::vector<Task> TaskTracker::tasks_in_column(std::string_view column) const {
  return collect([&](const Task& t) { return !t.is_subtask && t.project_phase_id && *t.project_phase_id == column; });
}

std::vector<Task> TaskTracker::top_level_tasks() const {
  return collect([](const Task& t) { return !t.is_subtask; });
}

TaskProgress TaskTracker::progress_stats() const {
  std::lock_guard lock(mutex_);
  TaskProgress p;
  p.total_tasks = tasks_.size();
  p.completed_tasks = static_cast<std::uint64_t>(std::count_if(
      tasks_.begin(), tasks_.end(), [](const auto& entry) { return entry.second.status == TaskStatus::Completed; }));
  p.tasks_created = tasks_created_;
  // The guard avoids dividing zero by zero, so an empty tracker keeps the default percentage.
  // Three completed tasks out of four give 75.
  if (p.total_tasks > 0)
    p.percent_complete = static_cast<float>(p.completed_tasks) / static_cast<float>(p.total_tasks) * 100.0f;
  return p;
}

std::vector<std::string> TaskTracker::creation_order() const {
  std::lock_guard lock(mutex_);
  return {creation_order_.begin(), creation_order_.end()};
}

std::size_t TaskTracker::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace corvanta::agent::task_tracker
