// Orchestration session records' JSON texts and the session store over
// orch_sessions.

#include "corvanta/persistence/session.h"

#include <fmt/format.h>

#include "corvanta/json/file.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/row_values.h"

namespace corvanta::persistence {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::persistence::session_store"); }

}  // namespace

// Besides being defaults, these values are compared as a whole: save_orch_session tells a stood-in
// configuration by its equality with this fallback. Anything added here has to be the same on
// every call, so no clock, environment or random values.
RecoveryPolicy fallback_recovery_policy() {
  return RecoveryPolicy{
      .auto_restart = true,
      .max_restart_attempts = 3,
      .checkpoint_interval_secs = 60,
      .resume_strategy = ResumeStrategy::FromCheckpoint,
      .restart_on_errors = {ErrorCode::AgentSpawnFailed, ErrorCode::AgentTimeout, ErrorCode::ProviderRateLimited,
                            ErrorCode::ProviderRequestFailed, ErrorCode::CommunicationError},
      .abort_on_errors = {ErrorCode::ProviderAuthFailed, ErrorCode::DbMigrationFailed, ErrorCode::ConfigError},
  };
}

// Built from the path alone, so session_from_row and save_orch_session, calling it at different
// times for the same row, get equal objects.
SessionConfig fallback_session_config(std::string project_path) {
  SessionConfig c;
  c.project_path = FsPath(std::move(project_path));
  c.executor = "claude";
  c.max_iterations = 25;
  c.yolo_mode = false;
  c.checkpoint_interval_secs = 60;
  c.recovery_policy = fallback_recovery_policy();
  return c;
}

json::Result<SessionConfig> parse_session_config(std::string_view text) {
  return json::read_document(text,
                             [](const json::Value& v) { return json::fields::read_or_throw(v, &read_session_config); });
}

json::Result<Session> parse_session(std::string_view text) {
  return json::read_document(text, [](const json::Value& v) { return json::fields::read_or_throw(v, &read_session); });
}

std::string write_session_config_json(const SessionConfig& config) {
  // Checked before anything is written, because JSON text has to be UTF-8 while a native path may
  // hold other bytes. An unset working_dir has nothing to check.
  if (!path_is_writable(config.project_path) || (config.working_dir && !path_is_writable(*config.working_dir)))
    throw error_from_json("path contains invalid UTF-8 characters");
  std::string out;
  write_session_config_object(out, config);
  return out;
}

std::string_view session_state_text(SessionState state) { return to_string(state); }

// Idle is left out of the loop: its own text and any unknown text both fall through to it, so a
// strange state never makes a row unreadable. A new state has to be added to this list, or it will
// load as Idle.
SessionState session_state_from_text(std::string_view text) {
  for (SessionState s : {SessionState::Running, SessionState::Paused, SessionState::Completed, SessionState::Failed,
                         SessionState::Stopped, SessionState::Recovering})
    if (to_string(s) == text) return s;
  return SessionState::Idle;
}

// list_active_orch_sessions spells the same three states out as text in its query, so the two have
// to change together.
bool session_state_is_active(SessionState state) {
  return state == SessionState::Running || state == SessionState::Paused || state == SessionState::Recovering;
}

// The column numbers follow the order of kSessionColumns. Columns are all read first, then
// range-checked, then interpreted. A bad column type or number throws and refuses the row, while
// unreadable JSON or an unknown state is replaced by a default and the row is kept.
Session session_from_row(const SQLite::Statement& row) {
  Session s;
  s.id = sqlite::text(row, 0);
  const std::string project_path = sqlite::text(row, 1);
  const std::string config_json = sqlite::text(row, 2);
  const std::string state = sqlite::text(row, 3);
  const std::int64_t iteration = sqlite::int64(row, 4);
  s.total_cost = sqlite::real(row, 5);
  const std::int64_t tokens = sqlite::int64(row, 6);
  s.current_task_id = sqlite::optional_text(row, 7);
  const std::string completed = sqlite::text(row, 8);
  const std::string failed = sqlite::text(row, 9);
  s.last_checkpoint_id = sqlite::optional_text(row, 10);
  // NULL means no process id, which is not the same as a stored 0. The 0 used here is only a
  // placeholder: s.pid is set further down only if the column had a value.
  const bool no_pid = row.getColumn(11).isNull();
  const std::int64_t pid = no_pid ? 0 : sqlite::int64(row, 11);
  const std::int64_t recovery_count = sqlite::int64(row, 12);
  s.error_message = sqlite::optional_text(row, 13);
  const std::string created_at = sqlite::text(row, 14);
  const auto started_at = sqlite::optional_text(row, 15);
  const auto completed_at = sqlite::optional_text(row, 16);
  const std::string updated_at = sqlite::text(row, 17);

  // SQLite integers are signed 64-bit, and a bare cast would wrap silently: 4294967296 would load
  // as 0 and -1 as 4294967295. The column's name goes into the message so that the log tells which
  // value was refused.
  auto u32 = [&](std::int64_t v, int index) {
    if (v < 0 || v > 0xFFFFFFFFll)
      throw sqlite::ColumnError(fmt::format("column `{}`: {} is out of the range of u32", row.getColumnName(index), v));
    return static_cast<std::uint32_t>(v);
  };
  s.current_iteration = u32(iteration, 4);
  // Only the lower bound needs a test, as each non-negative signed 64-bit value fits into u64.
  if (tokens < 0)
    throw sqlite::ColumnError(fmt::format("column `{}`: {} is out of the range of u64", row.getColumnName(6), tokens));
  s.total_tokens = static_cast<std::uint64_t>(tokens);
  if (!no_pid) s.pid = u32(pid, 11);
  s.recovery_count = u32(recovery_count, 12);

  // A configuration that does not read costs the session only its settings. The path comes from
  // the row's own column, since the one inside the JSON cannot be had.
  if (auto config = parse_session_config(config_json)) {
    s.config = std::move(config.value());
  } else {
    lg().warn("Session {}: unreadable config_json, using the default configuration: {}", s.id,
              config.error().to_string());
    s.config = fallback_session_config(project_path);
  }
  s.state = session_state_from_text(state);
  // A list that does not read counts as empty here and does not refuse the row.
  s.completed_tasks = read_string_list(completed).value_or(std::vector<std::string>{});
  s.failed_tasks = read_string_list(failed).value_or(std::vector<std::string>{});
  s.created_at = stored_time_or_now(created_at);
  s.started_at = stored_time_or_none(started_at);
  s.completed_at = stored_time_or_none(completed_at);
  s.updated_at = stored_time_or_now(updated_at);
  return s;
}

// Inserts the session or overwrites all columns of the row with its id, created_at included. The
// configuration's text is made before the transaction begins, so a path that cannot be written as
// JSON fails without touching the table.
void save_orch_session(const OrchestrationDb& db, const Session& session) {
  PooledConnection conn = get_connection(db);
  std::string config_json = write_session_config_json(session.config);
  try {
    // The write lock is taken at the start, so no other connection can change the stored
    // configuration between the look at it below and the write.
    sqlite::ImmediateTransaction tx(*conn);
    {
      // a configuration that did not read was stood in for by the fallback;
      // while the session still carries that, the stored text is kept
      SQLite::Statement old(*conn, "SELECT config_json, project_path FROM orch_sessions WHERE id = ?1");
      old.bind(1, session.id);
      if (old.executeStep() && old.getColumn(0).isText()) {
        const std::string stored = old.getColumn(0).getString();
        // Both tests are needed. Say the stored text is a lone opening brace: the session loads
        // with max_iterations 25, and saving it unchanged puts the brace back. Had the caller set
        // 30, the configuration would no longer equal the fallback and the new text would replace
        // the old. A stored text that reads is always replaced.
        if (!parse_session_config(stored).ok() &&
            session.config == fallback_session_config(old.getColumn(1).isText() ? old.getColumn(1).getString() : ""))
          config_json = stored;
      }
    }
    // The conflict clause updates the row in place instead of deleting and inserting it, so rows
    // that refer to the session are left alone. A new column has to be added to the column list,
    // the values and the update part alike.
    SQLite::Statement q(*conn,
                        "INSERT INTO orch_sessions (id, project_path, config_json, state, current_iteration, "
                        "total_cost, total_tokens, current_task_id, completed_tasks_json, failed_tasks_json, "
                        "last_checkpoint_id, pid, recovery_count, error_message, created_at, started_at, "
                        "completed_at, updated_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
                        "ON CONFLICT(id) DO UPDATE SET project_path = excluded.project_path, "
                        "config_json = excluded.config_json, state = excluded.state, "
                        "current_iteration = excluded.current_iteration, total_cost = excluded.total_cost, "
                        "total_tokens = excluded.total_tokens, current_task_id = excluded.current_task_id, "
                        "completed_tasks_json = excluded.completed_tasks_json, "
                        "failed_tasks_json = excluded.failed_tasks_json, "
                        "last_checkpoint_id = excluded.last_checkpoint_id, pid = excluded.pid, "
                        "recovery_count = excluded.recovery_count, error_message = excluded.error_message, "
                        "created_at = excluded.created_at, started_at = excluded.started_at, "
                        "completed_at = excluded.completed_at, updated_at = excluded.updated_at");
    // bind with an index and no value binds NULL, which session_from_row reads back as an absent
    // value.
    auto bind_opt_text = [&](int i, const std::optional<std::string>& v) {
      if (v)
        q.bind(i, *v);
      else
        q.bind(i);
    };
    auto bind_opt_time = [&](int i, const std::optional<UtcTime>& t) {
      if (t)
        q.bind(i, format_utc_time(*t));
      else
        q.bind(i);
    };
    q.bind(1, session.id);
    // The path is kept twice, here and inside config_json. This copy is what list_orch_sessions
    // filters by and what the fallback configuration is built from.
    q.bind(2, session.config.project_path.native());
    q.bind(3, config_json);
    q.bind(4, std::string(session_state_text(session.state)));
    q.bind(5, static_cast<std::int64_t>(session.current_iteration));
    q.bind(6, session.total_cost);
    q.bind(7, static_cast<std::int64_t>(session.total_tokens));
    bind_opt_text(8, session.current_task_id);
    q.bind(9, write_string_list(session.completed_tasks));
    q.bind(10, write_string_list(session.failed_tasks));
    bind_opt_text(11, session.last_checkpoint_id);
    if (session.pid)
      q.bind(12, static_cast<std::int64_t>(*session.pid));
    else
      q.bind(12);
    q.bind(13, static_cast<std::int64_t>(session.recovery_count));
    bind_opt_text(14, session.error_message);
    q.bind(15, format_utc_time(session.created_at));
    bind_opt_time(16, session.started_at);
    bind_opt_time(17, session.completed_at);
    q.bind(18, format_utc_time(session.updated_at));
    q.exec();
    tx.commit();
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
}

// An unknown id gives nullopt, but a row that cannot be read is an error here, whereas the lists
// skip it. The catch is for std::exception so that a ColumnError from session_from_row is
// converted too.
std::optional<Session> load_orch_session(const OrchestrationDb& db, std::string_view id) {
  PooledConnection conn = get_connection(db);
  try {
    SQLite::Statement q(*conn, fmt::format("SELECT {} FROM orch_sessions WHERE id = ?1", kSessionColumns));
    q.bind(1, std::string(id));
    if (!q.executeStep()) return std::nullopt;
    return session_from_row(q);
  } catch (const std::exception& e) {
    throw error_from_sqlite(e);
  }
}

namespace {

// The where text is pasted into the SQL, so it has to be fixed text from this file. A caller's
// value goes through param, bound to ?1. The most recently updated sessions come first.
std::vector<Session> list_where(const OrchestrationDb& db, const std::string& where,
                                const std::optional<std::string>& param) {
  PooledConnection conn = get_connection(db);
  std::vector<Session> out;
  try {
    SQLite::Statement q(
        *conn, fmt::format("SELECT {} FROM orch_sessions {} ORDER BY updated_at DESC", kSessionColumns, where));
    if (param) q.bind(1, *param);
    while (q.executeStep()) {
      // The inner try is per row, so one bad row is logged and left out while the rest are still
      // returned. An error from SQLite itself is not a ColumnError and ends the whole listing.
      try {
        out.push_back(session_from_row(q));
      } catch (const sqlite::ColumnError& e) {
        lg().debug("Skipping an unreadable orch_sessions row: {}", e.what());
      }
    }
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
  return out;
}

}  // namespace

// The path is compared as exact text with the stored column; without one, sessions of all projects
// are returned.
std::vector<Session> list_orch_sessions(const OrchestrationDb& db, const std::optional<std::string>& project_path) {
  if (project_path) return list_where(db, "WHERE project_path = ?1", project_path);
  return list_where(db, "", std::nullopt);
}

// The filter works on the stored text, so a row with an unknown state, which would load as Idle,
// is not returned.
std::vector<Session> list_active_orch_sessions(const OrchestrationDb& db) {
  return list_where(db, "WHERE state IN ('running', 'paused', 'recovering')", std::nullopt);
}

}  // namespace corvanta::persistence
