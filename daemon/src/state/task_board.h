#pragma once
// What the task board keeps in memory: the per-task locks (with the lock
// under which a dependency is checked for cycles and added) and the active
// task of each chat session.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "corvanta/persistence/task_locks.h"
#include "corvanta/runtime/rw_lock.h"

namespace corvanta::daemon {

// The task locks live with the task store, which the orchestrator's tools
// share: start-up hands the store's own to the daemon's state.
using persistence::task_store::TaskLocks;

struct ActiveTasks {
  // Chat session id -> task id.
  runtime::RwLock<std::map<std::string, std::string>> sessions;
  // ~/.corvanta/active_tasks.json, set at start-up; none: nothing is written.
  std::optional<std::filesystem::path> file;
};

}  // namespace corvanta::daemon
