// The task store over orch_tasks and task_audit_log.

#include "corvanta/persistence/task_store.h"

#include <fmt/format.h>

#include <algorithm>

#include "corvanta/log/log.h"
#include "corvanta/redaction/secret_values.h"
#include "corvanta/persistence/row_values.h"

namespace corvanta::persistence::task_store {

namespace tt = agent::task_tracker;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::persistence::task_store"); }

// Runs a store operation, turning SQLite's and the column readers' failures
// into DbQueryFailed; OrchErrors pass unchanged.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const OrchError&) {
    throw;
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  } catch (const sqlite::ColumnError& e) {
    throw error_from_sqlite(e);
  }
}

// Implementation has no line of its own: its text and any unknown one end at the last return, so
// an odd phase does not refuse the row.
tt::TaskPhase phase_from_text(std::string_view t) {
  if (t == "Planning") return tt::TaskPhase::Planning;
  if (t == "Testing") return tt::TaskPhase::Testing;
  if (t == "Review") return tt::TaskPhase::Review;
  if (t == "Complete") return tt::TaskPhase::Complete;
  return tt::TaskPhase::Implementation;
}

// Works as phase_from_text does, with Coder as the answer for any text not listed.
tt::AgentRole role_from_text(std::string_view t) {
  if (t == "Orchestrator") return tt::AgentRole::Orchestrator;
  if (t == "Planner") return tt::AgentRole::Planner;
  if (t == "Tester") return tt::AgentRole::Tester;
  if (t == "Reviewer") return tt::AgentRole::Reviewer;
  return tt::AgentRole::Coder;
}

std::string now_text() { return format_utc_time(utc_now()); }

// The where text becomes part of the SQL and has to be fixed text from this file; a caller's value
// is bound through param. Higher priorities come first, and equal ones go oldest first: of tasks
// with priorities 5, 9 and 5, the 9 leads and the earlier created 5 follows.
std::vector<Task> list_query(const OrchestrationDb& db, const std::string& where,
                             const std::optional<std::string>& param) {
  PooledConnection conn = get_connection(db);
  return guarded([&] {
    SQLite::Statement q(
        *conn, fmt::format("SELECT {} FROM orch_tasks {} ORDER BY priority DESC, created_at ASC", kTaskColumns, where));
    if (param) q.bind(1, *param);
    std::vector<Task> out;
    while (q.executeStep()) {
      // Caught per row, inside guarded, so that one unreadable task is left out of the list.
      // Outside the loop the same error would fail the whole query.
      try {
        out.push_back(task_from_row(q));
      } catch (const sqlite::ColumnError& e) {
        lg().debug("Skipping an unreadable orch_tasks row: {}", e.what());
      }
    }
    return out;
  });
}

// Reads, changes and writes depends_on_json in one write transaction: taken
// at BEGIN, so the write never fails on a lock upgrade under WAL.
template <class Change>
void change_dependencies(const OrchestrationDb& db, std::string_view id, Change change) {
  PooledConnection conn = get_connection(db);
  guarded([&] {
    sqlite::ImmediateTransaction tx(*conn);
    SQLite::Statement q(*conn, "SELECT depends_on_json FROM orch_tasks WHERE id = ?1");
    q.bind(1, std::string(id));
    // Leaving by exception skips the commit, so nothing is written for an unknown task.
    if (!q.executeStep()) throw error_task_not_found(id);
    // A stored list that does not read is treated as empty, and the change is then applied to
    // that.
    std::vector<std::string> list = read_string_list(sqlite::text(q, 0)).value_or(std::vector<std::string>{});
    // Ends the SELECT before the same row is updated. The list is already a copy, so nothing of
    // the statement's row is used after this.
    q.reset();
    // The callback edits the list in place and returns whether it did. On false the row is not
    // written, so updated_at keeps its old value and the commit closes a transaction that changed
    // nothing.
    if (change(list)) {
      SQLite::Statement u(*conn, "UPDATE orch_tasks SET depends_on_json = ?1, updated_at = ?2 WHERE id = ?3");
      u.bind(1, write_string_list(list));
      u.bind(2, now_text());
      u.bind(3, std::string(id));
      u.exec();
    }
    tx.commit();
  });
}

}  // namespace

Task new_task() { return tt::new_task(); }

// These are the texts of the status column, and task_status_from_text reads them back through this
// function, so a changed spelling no longer matches rows already stored. The switch has no
// default, which lets a compiler warn when a new status is missing; the last return is for a value
// outside the enum.
std::string_view task_status_text(TaskStatus status) {
  switch (status) {
    case TaskStatus::Pending: return "pending";
    case TaskStatus::InProgress: return "inprogress";
    case TaskStatus::Review: return "review";
    case TaskStatus::Completed: return "completed";
    case TaskStatus::Failed: return "failed";
    case TaskStatus::Skipped: return "skipped";
    case TaskStatus::Blocked: return "blocked";
  }
  return "pending";
}

// Pending is not in the loop, since its text and any unknown one both end there. A status added to
// the enum has to be added to this list as well, or it will be stored correctly and load as
// Pending.
TaskStatus task_status_from_text(std::string_view text) {
  // A second accepted spelling: this store itself writes the word without the underscore.
  if (text == "in_progress") return TaskStatus::InProgress;
  for (TaskStatus s : {TaskStatus::InProgress, TaskStatus::Review, TaskStatus::Completed, TaskStatus::Failed,
                       TaskStatus::Skipped, TaskStatus::Blocked})
    if (task_status_text(s) == text) return s;
  return TaskStatus::Pending;
}

// Builds the task in two layers: task_json first, then the columns over it. Where both hold a
// member the column wins, which is what lets set_task_status and change_dependencies update
// columns without rewriting the JSON. Members that have no column come from the JSON alone.
Task task_from_row(const SQLite::Statement& row) {
  const std::string id = sqlite::text(row, 0);
  const auto task_json = sqlite::optional_text(row, 16);
  // Starting from a new task gives the members without a column their defaults when task_json is
  // NULL or does not read.
  Task t = new_task();
  if (task_json) {
    if (auto stored = tt::parse_task(*task_json)) {
      t = std::move(stored.value());
    } else {
      lg().warn("Task {}: unreadable task_json, its other members take their defaults: {}", id,
                stored.error().to_string());
    }
  }
  t.id = id;
  (void)sqlite::optional_text(row, 1);  // the session is not a member of the task
  t.title = sqlite::text(row, 2);
  t.description = sqlite::text(row, 3);
  t.phase = phase_from_text(sqlite::text(row, 4));
  t.agent = role_from_text(sqlite::text(row, 5));
  t.status = task_status_from_text(sqlite::text(row, 6));
  // Checked before the narrowing cast, which would turn 256 into 0 and move the task to the other
  // end of the priority order.
  const std::int64_t priority = sqlite::int64(row, 7);
  if (priority < 0 || priority > 255)
    throw sqlite::ColumnError(fmt::format("column `priority`: {} is out of the range of u8", priority));
  t.priority = static_cast<std::uint8_t>(priority);
  t.assigned_agent_id = sqlite::optional_text(row, 8);
  t.depends_on = read_string_list(sqlite::text(row, 9)).value_or(std::vector<std::string>{});
  t.blocks = read_string_list(sqlite::text(row, 10)).value_or(std::vector<std::string>{});
  t.created_at = stored_time_or_now(sqlite::text(row, 11));
  t.started_at = stored_time_or_none(sqlite::optional_text(row, 12));
  t.completed_at = stored_time_or_none(sqlite::optional_text(row, 13));
  t.parent_task_id = sqlite::optional_text(row, 14);
  // NULL (never written by this store) reads as not a subtask
  t.is_subtask = !row.getColumn(15).isNull() && sqlite::int64(row, 15) != 0;
  return t;
}

// An unknown id gives nullopt, but an unreadable row throws, whereas list_query would skip it.
std::optional<Task> SqliteTaskStore::get_task(std::string_view id) const {
  PooledConnection conn = get_connection(db_);
  return guarded([&]() -> std::optional<Task> {
    SQLite::Statement q(*conn, fmt::format("SELECT {} FROM orch_tasks WHERE id = ?1", kTaskColumns));
    q.bind(1, std::string(id));
    if (!q.executeStep()) return std::nullopt;
    return task_from_row(q);
  });
}

// save_task fills at most one of the two columns, so COALESCE returns whichever id was given. A
// nullopt can mean an unknown task or a task saved without a session; the caller cannot tell
// which.
std::optional<std::string> SqliteTaskStore::get_task_session_id(std::string_view id) const {
  PooledConnection conn = get_connection(db_);
  return guarded([&]() -> std::optional<std::string> {
    SQLite::Statement q(*conn, "SELECT COALESCE(session_id, chat_session_id) FROM orch_tasks WHERE id = ?1");
    q.bind(1, std::string(id));
    if (!q.executeStep()) return std::nullopt;
    return sqlite::optional_text(q, 0);
  });
}

// The count of deleted rows makes the answer: false means there was no such task, which is not an
// error here. The task's audit rows go with it.
bool SqliteTaskStore::delete_task(std::string_view id) const {
  PooledConnection conn = get_connection(db_);
  return guarded([&] {
    SQLite::Statement q(*conn, "DELETE FROM orch_tasks WHERE id = ?1");
    q.bind(1, std::string(id));
    return q.exec() > 0;
  });
}

// Writes the whole task, and the session link with it: saving an existing task without a session
// id clears the one it had. The JSON is made first, so a task that cannot be written as JSON fails
// before a connection is taken.
void SqliteTaskStore::save_task(const Task& task, const std::optional<std::string>& session_id) const {
  std::string task_json;
  try {
    task_json = tt::write_task_json(task);
  } catch (const tt::TaskJsonError& e) {
    throw error_from_json(e.what());
  }
  PooledConnection conn = get_connection(db_);
  guarded([&] {
    // Updated in place: INSERT OR REPLACE would delete the row and cascade
    // its audit rows away. A session id that names no orchestration session
    // is a chat session's and has no foreign key to break.
    SQLite::Statement q(
        *conn,
        "INSERT INTO orch_tasks (id, session_id, chat_session_id, title, description, phase, agent_type, status, "
        "priority, assigned_agent_id, depends_on_json, blocks_json, created_at, started_at, completed_at, "
        "updated_at, parent_task_id, is_subtask, task_json) "
        "VALUES (?1, (SELECT id FROM orch_sessions WHERE id = ?2), "
        "CASE WHEN EXISTS (SELECT 1 FROM orch_sessions WHERE id = ?2) THEN NULL ELSE ?2 END, "
        "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
        "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, "
        "chat_session_id = excluded.chat_session_id, title = excluded.title, "
        "description = excluded.description, phase = excluded.phase, agent_type = excluded.agent_type, "
        "status = excluded.status, priority = excluded.priority, "
        "assigned_agent_id = excluded.assigned_agent_id, depends_on_json = excluded.depends_on_json, "
        "blocks_json = excluded.blocks_json, created_at = excluded.created_at, "
        "started_at = excluded.started_at, completed_at = excluded.completed_at, "
        "updated_at = excluded.updated_at, parent_task_id = excluded.parent_task_id, "
        "is_subtask = excluded.is_subtask, task_json = excluded.task_json");
    q.bind(1, task.id);
    // Used for both session columns. If s1 is in orch_sessions, session_id becomes s1 and
    // chat_session_id NULL. If c9 is not, session_id is NULL and chat_session_id c9. With no id at
    // all, both are NULL.
    sqlite::bind_optional(q, 2, session_id);
    // a task's texts keep no secret value (a model may repeat a key into them)
    q.bind(3, redaction::redact_secret_values(task.title));
    q.bind(4, redaction::redact_secret_values(task.description));
    // The phase and agent texts have to be the ones phase_from_text and role_from_text know; any
    // other would load as Implementation or Coder.
    q.bind(5, std::string(tt::to_string(task.phase)));
    q.bind(6, std::string(tt::to_string(task.agent)));
    q.bind(7, std::string(task_status_text(task.status)));
    q.bind(8, static_cast<int>(task.priority));
    sqlite::bind_optional(q, 9, task.assigned_agent_id);
    q.bind(10, write_string_list(task.depends_on));
    q.bind(11, write_string_list(task.blocks));
    q.bind(12, format_utc_time(task.created_at));
    sqlite::bind_optional(q, 13, task.started_at ? std::optional(format_utc_time(*task.started_at)) : std::nullopt);
    sqlite::bind_optional(q, 14, task.completed_at ? std::optional(format_utc_time(*task.completed_at)) : std::nullopt);
    // The time of this save, not a member of the task, so even an unchanged task gets a new
    // updated_at.
    q.bind(15, now_text());
    sqlite::bind_optional(q, 16, task.parent_task_id);
    q.bind(17, task.is_subtask ? 1 : 0);
    // The JSON was made from the task as passed in, before any redaction, so it needs its own
    // pass; cleaning the columns alone would leave the value in this one.
    q.bind(18, redaction::redact_secret_values(task_json));
    q.exec();
  });
}

// The parent has to exist and be readable. The link is set on a copy, so the caller's task stays
// as it was and any parent it already named is overridden. The parent's own row is not changed.
void SqliteTaskStore::add_subtask(std::string_view parent_id, const Task& subtask,
                                  const std::optional<std::string>& session_id) const {
  if (!get_task(parent_id)) throw error_task_not_found(parent_id);
  Task copy = subtask;
  copy.parent_task_id = std::string(parent_id);
  copy.is_subtask = true;
  save_task(copy, session_id);
}

std::vector<Task> SqliteTaskStore::list_tasks() const { return list_query(db_, "", std::nullopt); }

// A parent that does not exist gives an empty list, the same as one without subtasks.
std::vector<Task> SqliteTaskStore::list_subtasks(std::string_view parent_id) const {
  return list_query(db_, "WHERE parent_task_id = ?1", std::string(parent_id));
}

// Only columns are updated. The status inside task_json goes stale, which does no harm because
// task_from_row lets the columns win.
void SqliteTaskStore::set_task_status(std::string_view id, TaskStatus status) const {
  PooledConnection conn = get_connection(db_);
  guarded([&] {
    const std::string now = now_text();
    // The SQL depends on the status, so the statement is made inside the switch. All three texts
    // number their parameters alike, which is why one set of binds below serves them all.
    std::unique_ptr<SQLite::Statement> q;
    switch (status) {
      // The three end states stamp completed_at and InProgress stamps started_at, each replacing
      // an earlier time. The remaining states leave both times as they are.
      case TaskStatus::Completed:
      case TaskStatus::Failed:
      case TaskStatus::Skipped:
        q = std::make_unique<SQLite::Statement>(
            *conn, "UPDATE orch_tasks SET status = ?1, completed_at = ?2, updated_at = ?2 WHERE id = ?3");
        break;
      case TaskStatus::InProgress:
        q = std::make_unique<SQLite::Statement>(
            *conn, "UPDATE orch_tasks SET status = ?1, started_at = ?2, updated_at = ?2 WHERE id = ?3");
        break;
      default:
        q = std::make_unique<SQLite::Statement>(*conn,
                                                "UPDATE orch_tasks SET status = ?1, updated_at = ?2 WHERE id = ?3");
    }
    q->bind(1, std::string(task_status_text(status)));
    q->bind(2, now);
    q->bind(3, std::string(id));
    // SQLite counts a matched row even if its values stay the same, so zero can only mean that the
    // id is unknown.
    if (q->exec() == 0) throw error_task_not_found(id);
  });
}

void SqliteTaskStore::add_task_dependency(std::string_view id, std::string_view depends_on) const {
  if (id == depends_on) throw OrchError(ErrorCode::TaskInvalidState, "Task cannot depend on itself");
  change_dependencies(db_, id, [&](std::vector<std::string>& list) {
    // Adding a dependency twice is no error: the list stays free of duplicates and the row is not
    // written.
    if (std::find(list.begin(), list.end(), depends_on) != list.end()) return false;
    list.emplace_back(depends_on);
    return true;
  });
}

// Removing a dependency that is not in the list does nothing, but an unknown task still throws
// from change_dependencies.
void SqliteTaskStore::remove_task_dependency(std::string_view id, std::string_view depends_on) const {
  change_dependencies(db_, id, [&](std::vector<std::string>& list) {
    auto it = std::find(list.begin(), list.end(), depends_on);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
  });
}

void SqliteTaskStore::insert_audit_entry(const TaskAuditLogEntry& entry) const {
  PooledConnection conn = get_connection(db_);
  guarded([&] {
    SQLite::Statement q(*conn,
                        "INSERT INTO task_audit_log (id, task_id, action, old_value, new_value, actor, timestamp) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    q.bind(1, entry.id);
    q.bind(2, entry.task_id);
    q.bind(3, entry.action);
    // the values a change replaced keep no secret value either
    sqlite::bind_optional(
        q, 4, entry.old_value ? std::optional(redaction::redact_secret_values(*entry.old_value)) : std::nullopt);
    sqlite::bind_optional(
        q, 5, entry.new_value ? std::optional(redaction::redact_secret_values(*entry.new_value)) : std::nullopt);
    sqlite::bind_optional(q, 6, entry.actor);
    q.bind(7, entry.timestamp);
    q.exec();
  });
}

// Entries with the same timestamp are ordered by rowid, so they keep the order they were inserted
// in. Rows are not skipped here: one that cannot be read fails the whole list.
std::vector<TaskAuditLogEntry> SqliteTaskStore::list_audit_entries(std::string_view task_id) const {
  PooledConnection conn = get_connection(db_);
  return guarded([&] {
    SQLite::Statement q(*conn,
                        "SELECT id, task_id, action, old_value, new_value, actor, timestamp FROM task_audit_log "
                        "WHERE task_id = ?1 ORDER BY timestamp ASC, rowid ASC");
    q.bind(1, std::string(task_id));
    std::vector<TaskAuditLogEntry> out;
    while (q.executeStep())
      out.push_back({sqlite::text(q, 0), sqlite::text(q, 1), sqlite::text(q, 2), sqlite::optional_text(q, 3),
                     sqlite::optional_text(q, 4), sqlite::optional_text(q, 5), sqlite::int64(q, 6)});
    return out;
  });
}

}  // namespace corvanta::persistence::task_store
