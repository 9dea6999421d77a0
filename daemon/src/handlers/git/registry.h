#pragma once
// The task worktrees this daemon made, by task id: in memory only, empty at
// start-up, one for every project. The lock is held only while records are
// copied, put or removed, never while git runs.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::daemon::handlers::git {

struct TaskWorktreeRecord {
  std::string task_id;
  std::string task_title;
  std::string branch;
  std::string worktree_path;
  std::string project_path;
  std::optional<std::string> last_failure;
  std::chrono::system_clock::time_point created_at;
  std::uint32_t retry_count = 0;
};

class TaskWorktreeRegistry {
 public:
  // Puts the record under its task id, replacing the task's earlier one.
  void put(TaskWorktreeRecord record);
  // Removes the record whose branch is `branch`, if one is held.
  void remove_branch(const std::string& branch);
  std::vector<TaskWorktreeRecord> records() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, TaskWorktreeRecord> by_task_;
};

}  // namespace corvanta::daemon::handlers::git
