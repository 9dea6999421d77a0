/*
 * Keeps one mutex per task id in a table of weak references. The guard owns the mutex, so unused
 * entries expire and are swept once the table has grown enough.
 */
#include "corvanta/persistence/task_locks.h"

namespace corvanta::persistence::task_store {

TaskLocks::Guard TaskLocks::lock(const std::string& task_id) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard table(mutex_);
    auto& slot = locks_[task_id];
    m = slot.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      slot = m;
    }
    if (locks_.size() >= next_sweep_) {
      std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
      // With 10 live entries left, the next sweep waits for 84.
      next_sweep_ = 2 * locks_.size() + 64;
    }
  }
  return Guard(std::move(m));
}

}  // namespace corvanta::persistence::task_store
