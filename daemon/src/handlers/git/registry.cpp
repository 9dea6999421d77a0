/*
 * Each method locks the one mutex for its whole body, so calls from several threads take turns on
 * the map.
 */
#include "handlers/git/registry.h"

namespace corvanta::daemon::handlers::git {

void TaskWorktreeRegistry::put(TaskWorktreeRecord record) {
  std::lock_guard lock(mutex_);
  // Copied first, because the move below takes task_id with it.
  const std::string key = record.task_id;
  by_task_.insert_or_assign(key, std::move(record));
}

void TaskWorktreeRegistry::remove_branch(const std::string& branch) {
  std::lock_guard lock(mutex_);
  for (auto it = by_task_.begin(); it != by_task_.end(); ++it) {
    if (it->second.branch == branch) {
      by_task_.erase(it);
      // Erasing invalidates `it`, so the loop must not advance it.
      return;
    }
  }
}

std::vector<TaskWorktreeRecord> TaskWorktreeRegistry::records() const {
  std::lock_guard lock(mutex_);
  std::vector<TaskWorktreeRecord> out;
  out.reserve(by_task_.size());
  // Copies come out sorted by task id, the map's order.
  for (const auto& [id, r] : by_task_) out.push_back(r);
  return out;
}

}  // namespace corvanta::daemon::handlers::git
