#pragma once
// The task board: the requests that read and change tasks, their
// dependencies, a chat session's active task and a task's audit and
// hand-over logs, and the one operation through which every task change
// goes (update_task). Every function here blocks on the task store: call
// them on the blocking pool. None throws; request handlers answer one
// WsResponse each.

#include <filesystem>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/persistence/changelog_records.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/tasks.h"

namespace corvanta::persistence {
class ChangelogStore;
}
namespace corvanta::daemon {
struct DaemonState;
using persistence::task_store::TaskLocks;
struct ActiveTasks;
}  // namespace corvanta::daemon

namespace corvanta::daemon::handlers::tasks {

using persistence::task_store::SqliteTaskStore;
using persistence::task_store::Task;
using persistence::task_store::TaskStatus;

// What update_task did.
struct TaskUpdate {
  enum class Outcome {
    saved,        // the change asked for a save and it was written
    unchanged,    // the change found nothing to do; nothing was written
    not_found,    // no task has the id; the change did not run
    load_failed,  // reading the task failed; the change did not run
    save_failed,  // the change ran but its save failed; the row is as before
  };
  Outcome outcome = Outcome::not_found;
  // The task after the change (saved, unchanged, save_failed); none otherwise.
  std::optional<Task> task;
  // The store's error text (load_failed, save_failed).
  std::string error;

  bool ok() const { return outcome == Outcome::saved || outcome == Outcome::unchanged; }
};

// Edits the task it is given; returns whether there is anything to save.
using TaskChange = std::function<bool(Task&)>;

// Reads the task, applies `change` and saves the whole task, all under the
// task's lock, so that concurrent changes of one task never overwrite each
// other. The row stays filed under the session it was, or under
// `file_under` when it was filed under none. `change` runs at most once and
// must not change another task (its lock is not re-entrant); an exception
// from it passes through with nothing saved.
TaskUpdate update_task(const SqliteTaskStore& store, TaskLocks& locks, std::string_view task_id,
                       const TaskChange& change, const std::optional<std::string>& file_under = std::nullopt);
// The same on the daemon's store and locks; load_failed "Task store not
// available" without a store.
TaskUpdate update_task(DaemonState& state, std::string_view task_id, const TaskChange& change);

// The audit entry and changelog entry of a change: a new id, now. A failed
// insert is logged as a warning and otherwise ignored.
void log_task_audit(const SqliteTaskStore& store, const std::string& task_id, const std::string& action,
                    std::optional<std::string> old_value, std::optional<std::string> new_value,
                    std::optional<std::string> actor);
void log_task_changelog(DaemonState& state, const std::string& task_id, std::optional<std::string> agent_id,
                        persistence::ChangelogEventType event);

// The stores an agent's reports are recorded in: the task store with its
// per-task locks and the changelog. Copies share them; any may be absent.
struct TaskRecords {
  std::shared_ptr<SqliteTaskStore> tasks;
  std::shared_ptr<const persistence::ChangelogStore> changelog;
  std::shared_ptr<TaskLocks> locks;
};
TaskRecords task_records(const DaemonState& state);
// log_task_changelog on a changelog store of its own.
void log_task_changelog(const persistence::ChangelogStore& store, const std::string& task_id,
                        std::optional<std::string> agent_id, persistence::ChangelogEventType event);

// The progress_pct a report's percent is recorded with: none and NaN 0,
// else rounded half away from zero and held to 0-255.
std::uint8_t progress_pct(std::optional<float> percent);

// What an agent's reports do to its task, each through update_task, then an
// audit row (actor: the agent) and a changelog row. A report never moves a
// task out of Completed, Failed or Skipped (its rows are still written); the
// rows of a task the store does not hold are skipped (the schema refuses
// them). Progress: InProgress, notes = message, "task_progress". Blocked:
// Blocked, notes = reason, "task_progress" {0, "Blocked: {reason}"}.
// Completed: Completed (Failed when `failed`), notes = summary, modified
// files = artifacts when any, "task_completed" {!failed, summary}. An
// approval request changes no task. Nothing is returned; failures are logged.
void on_agent_progress(const TaskRecords& records, const std::string& task_id, const std::string& agent_id,
                       const std::string& message, std::optional<float> percent);
void on_agent_blocked(const TaskRecords& records, const std::string& task_id, const std::string& agent_id,
                      const std::string& reason);
void on_agent_completed(const TaskRecords& records, const std::string& task_id, const std::string& agent_id,
                        const std::string& summary, const std::vector<std::string>& artifacts, bool failed = false);
void on_agent_request_approval(const TaskRecords& records, const std::string& task_id, const std::string& agent_id,
                               const std::string& action, const std::string& description);

// "pending", "in_progress", ... as clients see a status.
std::string_view status_wire_name(TaskStatus status);
// The metadata key under which a task keeps the project it was created in.
inline constexpr std::string_view kProjectKey = agent::task_tracker::kProjectKey;
// The project a task was created in; empty when none was named.
std::string project_of(const Task& task);
// The task as clients see it: its project, description always present,
// priority in decimal, updated_at the completion time if any. The second
// form adds its dependencies and whether they still hold it back.
protocol::TaskInfo task_info_from_task(const Task& task);
protocol::TaskInfo task_info_from_task(const Task& task, bool is_blocked);

// Whether every dependency of the task is a stored, completed task (a
// dependency that cannot be read counts as not completed).
bool dependencies_completed(const SqliteTaskStore& store, const Task& task);

// Releases the tasks in `blocks` that the completion (or deletion) of
// `done_task_id` leaves ready: each one flagged as blocked has the flag
// cleared and is announced with TaskStatusChanged "blocked" -> "unblocked".
// Their own status does not change.
void auto_unblock_dependents(DaemonState& state, const std::string& done_task_id,
                             const std::vector<std::string>& blocks);

// Hands the task to the search engine on the blocking pool, without waiting;
// without an engine nothing is indexed. `status` is the display name of the
// status after an update, none after a creation.
void index_task_for_search(DaemonState& state, const std::string& task_id, const std::string& title,
                           const std::string& description, std::optional<std::string> status);

// The active-task file: read at start-up into the map (a missing file gives
// an empty map; an unreadable one is logged and gives an empty map) and
// `file` set to it; written atomically after each change.
void load_active_tasks(ActiveTasks& active, const std::filesystem::path& file);
// The pretty JSON object of the map, as the file holds it.
std::string active_tasks_text(const std::map<std::string, std::string>& sessions);

// Request handlers, one per request kind.
protocol::WsResponse handle_get_task(DaemonState& state, const std::string& task_id);
protocol::WsResponse handle_list_tasks(DaemonState& state, const protocol::ListTasksData& request);
protocol::WsResponse handle_create_task(DaemonState& state, const protocol::CreateTaskData& request);
protocol::WsResponse handle_update_task(DaemonState& state, const protocol::UpdateTaskData& request);
protocol::WsResponse handle_delete_task(DaemonState& state, const std::string& task_id);
protocol::WsResponse handle_update_task_scope(DaemonState& state, const protocol::UpdateTaskScopeData& request);

protocol::WsResponse handle_add_task_dependency(DaemonState& state, const std::string& task_id,
                                                const std::string& depends_on);
protocol::WsResponse handle_remove_task_dependency(DaemonState& state, const std::string& task_id,
                                                   const std::string& depends_on);
protocol::WsResponse handle_get_task_dependencies(DaemonState& state, const std::string& task_id);

protocol::WsResponse handle_set_active_task(DaemonState& state, const std::string& session_id,
                                            const std::string& task_id);
protocol::WsResponse handle_clear_active_task(DaemonState& state, const std::string& session_id);
protocol::WsResponse handle_get_handover_log(DaemonState& state, const std::string& task_id);
protocol::WsResponse handle_get_task_audit_log(DaemonState& state, const std::string& task_id);

}  // namespace corvanta::daemon::handlers::tasks
