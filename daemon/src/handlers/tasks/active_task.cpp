// A chat session's active task (kept in ~/.corvanta/active_tasks.json across
// restarts) and the read-only logs of a task: hand-overs and audit entries.

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <filesystem>

#include "corvanta/agent/task_tracker/task_records.h"
#include "corvanta/files/files.h"
#include "corvanta/files/private.h"
#include "corvanta/protocol/core.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "handlers/tasks/internal.h"
#include "state/daemon_state.h"
#include "state/task_board.h"

namespace corvanta::daemon::handlers::tasks {

namespace fs = std::filesystem;
using persistence::ChangelogEventType;
using protocol::WsResponse;

namespace {

// The whole map, as it stands under the read lock, replaces the file. Without
// `create_folder` a missing ~/.corvanta leaves the file unwritten.
void write_active_tasks(const ActiveTasks& active, bool create_folder) {
  if (!active.file) return;
  auto sessions = active.sessions.read();
  try {
    const fs::path folder = active.file->parent_path();
    if (create_folder)
      files::make_private_folder(folder);
    else if (!fs::is_directory(folder))
      return;
    files::write_atomic(*active.file, active_tasks_text(*sessions), 0600);
  } catch (const std::exception& e) {
    lg().debug("Active tasks not written to {}: {}", active.file->string(), e.what());
  }
}

}  // namespace

std::string active_tasks_text(const std::map<std::string, std::string>& sessions) {
  if (sessions.empty()) return "{}";
  std::string out = "{\n";
  std::size_t left = sessions.size();
  for (const auto& [session, task] : sessions) {
    out += "  ";
    json::fields::write_string(out, session);
    out += ": ";
    json::fields::write_string(out, task);
    out += --left ? ",\n" : "\n";
  }
  return out + "}";
}

void load_active_tasks(ActiveTasks& active, const fs::path& file) {
  active.file = file;
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  std::map<std::string, std::string> sessions;
  try {
    auto doc = json::parse(files::read_regular(file));
    if (!doc) throw std::runtime_error(doc.error().to_string());
    if (!doc->is_object()) throw std::runtime_error("not a JSON object");
    for (const auto& m : doc->as_object()) {
      if (m.value.is_string())
        sessions.insert_or_assign(m.name, m.value.as_string());
      else
        lg().warn("Active task of session {} is not a task id; left out", m.name);
    }
  } catch (const std::exception& e) {
    lg().warn("Could not read {}, starting without active tasks: {}", file.string(), e.what());
    return;
  }
  *active.sessions.write() = std::move(sessions);
}

WsResponse handle_set_active_task(DaemonState& state, const std::string& session_id, const std::string& task_id) {
  TaskRead read = read_task(state, task_id);
  if (!read.task) return read.error;
  state.active_tasks->sessions.write()->insert_or_assign(session_id, task_id);
  if (read.task->status == TaskStatus::Pending) {
    const TaskUpdate u = update_task(state, task_id, [](Task& t) {
      if (t.status != TaskStatus::Pending) return false;
      t.status = TaskStatus::InProgress;
      return true;
    });
    if (u.outcome == TaskUpdate::Outcome::saved) {
      lg().info("Auto-transitioned task {} from pending to in_progress", task_id);
      publish_status_changed(state, task_id, "pending", "in_progress");
      ChangelogEventType e;
      e.kind = ChangelogEventType::Kind::TaskProgress;
      e.progress_pct = 0;
      e.message = "Task auto-started (set as active task)";
      log_task_changelog(state, task_id, std::nullopt, std::move(e));
      log_task_audit(*state.task_store, task_id, "status_changed", "pending", "in_progress", "system:auto_activate");
    } else if (!u.ok()) {
      lg().warn("Failed to auto-transition task {} to in_progress: {}", task_id,
                u.error.empty() ? "the task is gone" : u.error);
    }
  }
  write_active_tasks(*state.active_tasks, true);
  lg().info("Active task set for session {}: {}", session_id, task_id);
  return WsResponse{{protocol::ResponseKind::ActiveTaskSet, protocol::SessionIdTaskIdData{session_id, task_id}}};
}

WsResponse handle_clear_active_task(DaemonState& state, const std::string& session_id) {
  state.active_tasks->sessions.write()->erase(session_id);
  write_active_tasks(*state.active_tasks, false);
  lg().info("Active task cleared for session {}", session_id);
  return WsResponse{{protocol::ResponseKind::ActiveTaskCleared, protocol::SessionIdData{session_id}}};
}

WsResponse handle_get_handover_log(DaemonState& state, const std::string& task_id) {
  TaskRead read = read_task(state, task_id);
  if (!read.task) return read.error;
  protocol::HandoverLogData out{task_id, {}};
  for (const auto& entry : read.task->handover_log) {
    // Written by the task record's own writer, held as free JSON: the
    // answer lists each entry's keys in ascending order.
    std::string text;
    agent::task_tracker::write_handover_entry_object(text, entry);
    auto value = json::parse(text);
    if (value) out.entries.push_back(std::move(*value));
  }
  return WsResponse{{protocol::ResponseKind::HandoverLog, std::move(out)}};
}

WsResponse handle_get_task_audit_log(DaemonState& state, const std::string& task_id) {
  if (!state.task_store)
    return protocol::error_response(500, fmt::format("Failed to get audit log: {}", kNoStore), true);
  std::vector<persistence::task_store::TaskAuditLogEntry> rows;
  try {
    rows = state.task_store->list_audit_entries(task_id);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to get audit log: {}", e.what()), true);
  }
  protocol::TaskAuditLogData out{task_id, {}};
  // newest first
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    out.entries.push_back({it->id, it->task_id, it->action, it->old_value, it->new_value, it->actor, it->timestamp});
  return WsResponse{{protocol::ResponseKind::TaskAuditLog, std::move(out)}};
}

}  // namespace corvanta::daemon::handlers::tasks
