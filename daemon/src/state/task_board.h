#pragma once
// What the task board keeps in memory: one lock per task, so that each
// read-change-save of a task runs alone; the lock under which a dependency
// is checked for cycles and added; the active task of each chat session.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "corvanta/runtime/rw_lock.h"

namespace corvanta::daemon {

class TaskLocks {
 public:
  // Holds the task's lock while it lives; another guard of the same id waits.
  class Guard {
   public:
    explicit Guard(std::shared_ptr<std::mutex> m) : mutex_(std::move(m)), lock_(*mutex_) {}

   private:
    std::shared_ptr<std::mutex> mutex_;  // declared first: outlives the lock
    std::unique_lock<std::mutex> lock_;
  };

  // Locks of tasks nobody holds are dropped as new ones are made.
  Guard lock(const std::string& task_id);
  // Taken around a dependency's cycle check and its addition, so that two
  // additions cannot close a cycle between them.
  std::mutex& graph() { return graph_; }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks_;
  std::size_t next_sweep_ = 64;
  std::mutex graph_;
};

struct ActiveTasks {
  // Chat session id -> task id.
  runtime::RwLock<std::map<std::string, std::string>> sessions;
  // ~/.corvanta/active_tasks.json, set at start-up; none: nothing is written.
  std::optional<std::filesystem::path> file;
};

}  // namespace corvanta::daemon
