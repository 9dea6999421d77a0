#pragma once
// The task store: one orch_tasks row per task, with the whole Task as JSON in
// task_json beside the columns that listings and status changes use, and an
// append-only trail in task_audit_log. Operations throw OrchError.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/agent/task_tracker/task.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/task_locks.h"

namespace corvanta::persistence::task_store {

using agent::task_tracker::Task;
using agent::task_tracker::TaskStatus;

struct TaskAuditLogEntry {
  std::string id;  // a new UUID from the caller
  std::string task_id;
  std::string action;  // "task_created", "status_changed", ...
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
  std::optional<std::string> actor;
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch
  bool operator==(const TaskAuditLogEntry&) const = default;
};

// The fresh task of agent::task_tracker::new_task.
Task new_task();

// The stored texts: "pending", "inprogress", ...; reading also takes
// "in_progress" and gives Pending for any other text.
std::string_view task_status_text(TaskStatus status);
TaskStatus task_status_from_text(std::string_view text);

// The columns every read selects, in this order.
inline constexpr const char* kTaskColumns =
    "id, session_id, title, description, phase, agent_type, status, priority, assigned_agent_id, "
    "depends_on_json, blocks_json, created_at, started_at, completed_at, parent_task_id, is_subtask, task_json";

// A row of kTaskColumns: the columns give their members, task_json the rest
// (NULL or unreadable: defaults, the latter with a warning naming the task).
// Throws sqlite::ColumnError for a NULL or wrongly typed required column or
// a priority outside 0-255.
Task task_from_row(const SQLite::Statement& row);

class SqliteTaskStore {
 public:
  explicit SqliteTaskStore(OrchestrationDb db) : db_(std::move(db)) {}

  // The per-task locks of whoever changes this store's rows in place (copies
  // of the store share them): take a task's lock around its read-change-save.
  const std::shared_ptr<TaskLocks>& locks() const { return locks_; }

  // None when no row has the id; DbQueryFailed for a row that does not read.
  std::optional<Task> get_task(std::string_view id) const;
  // The session the row is filed under (an orchestration session's id, else
  // a chat session's), so that a read-change-save can keep it; none for an
  // unknown task or a row without one.
  std::optional<std::string> get_task_session_id(std::string_view id) const;
  // Inserts, or updates the row in place (its audit and changelog rows stay).
  // A session id that names an orch_sessions row goes to session_id; any
  // other (a chat session's) goes to chat_session_id.
  void save_task(const Task& task, const std::optional<std::string>& session_id) const;
  // Saves a copy of `subtask` under the parent; TaskNotFound without the parent.
  void add_subtask(std::string_view parent_id, const Task& subtask, const std::optional<std::string>& session_id) const;
  // Highest priority first, then oldest first. Rows that do not read are left
  // out; a failure while stepping is an error.
  std::vector<Task> list_tasks() const;
  std::vector<Task> list_subtasks(std::string_view parent_id) const;
  // Stamps started_at (InProgress) or completed_at (Completed, Failed,
  // Skipped). TaskNotFound for an unknown id.
  void set_task_status(std::string_view id, TaskStatus status) const;
  // Adds the dependency once; TaskInvalidState for the task itself,
  // TaskNotFound for an unknown task.
  void add_task_dependency(std::string_view id, std::string_view depends_on) const;
  // Removes the first equal entry, if any; TaskNotFound for an unknown task.
  void remove_task_dependency(std::string_view id, std::string_view depends_on) const;
  // Deletes the row (its audit rows go with it); false when none had the id.
  bool delete_task(std::string_view id) const;
  void insert_audit_entry(const TaskAuditLogEntry& entry) const;
  // The task's audit entries, oldest first.
  std::vector<TaskAuditLogEntry> list_audit_entries(std::string_view task_id) const;

 private:
  OrchestrationDb db_;
  std::shared_ptr<TaskLocks> locks_ = std::make_shared<TaskLocks>();
};

}  // namespace corvanta::persistence::task_store
