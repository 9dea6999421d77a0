#pragma once
// One lock per task, so that each read-change-save of a task runs alone:
// a save writes the whole row, and two of them at once would put back what
// the other has just written. Everything that changes a stored task in
// place (the daemon's task requests and agent reports, the orchestrator's
// task tools) takes the lock of the store it writes to.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvanta::persistence::task_store {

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

}  // namespace corvanta::persistence::task_store
