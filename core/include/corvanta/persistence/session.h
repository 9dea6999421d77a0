#pragma once
// Orchestration sessions: the records (generated from session_records.schema),
// their JSON texts, and the store that keeps one row of orch_sessions per
// session. Store operations throw OrchError.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/error.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/session_records.h"

namespace corvanta::persistence {

// The configuration that stands in for one that cannot be read: executor
// "claude", 25 iterations, checkpoints every 60 s, fallback_recovery_policy().
SessionConfig fallback_session_config(std::string project_path);
// Restart after 3 attempts at most on spawn failures, time-outs, rate limits,
// failed provider requests and communication errors; abort on failed
// provider authentication, failed migrations and configuration errors.
RecoveryPolicy fallback_recovery_policy();

// One record from the whole text (only blanks may follow it); the error
// carries the reader's text.
json::Result<SessionConfig> parse_session_config(std::string_view text);
json::Result<Session> parse_session(std::string_view text);

// Compact JSON, all members in declared order. InternalError (JSON) when a
// path is not valid UTF-8.
std::string write_session_config_json(const SessionConfig& config);

// The stored text of a state: its lower-case name. Any other text reads as Idle.
std::string_view session_state_text(SessionState state);
SessionState session_state_from_text(std::string_view text);
// Running, Paused and Recovering.
bool session_state_is_active(SessionState state);

// The 18 columns of orch_sessions, in table order, as every read selects them.
inline constexpr const char* kSessionColumns =
    "id, project_path, config_json, state, current_iteration, total_cost, total_tokens, current_task_id, "
    "completed_tasks_json, failed_tasks_json, last_checkpoint_id, pid, recovery_count, error_message, "
    "created_at, started_at, completed_at, updated_at";

// A row of kSessionColumns. Throws sqlite::ColumnError for a NULL or wrongly
// typed column or an integer out of range; damaged contents fall back (an
// unreadable configuration to the fallback, with a warning naming the row).
Session session_from_row(const SQLite::Statement& row);

// Inserts the row, or updates every column of the existing one in place (its
// checkpoints, tasks and changelog rows stay linked). A stored configuration
// that did not read stays as it is while the session carries the fallback.
void save_orch_session(const OrchestrationDb& db, const Session& session);
// None when no row has that id; DbQueryFailed for a row that does not read.
std::optional<Session> load_orch_session(const OrchestrationDb& db, std::string_view id);
// By updated_at, newest first; with a project path only its sessions (exact
// text). Rows that do not read are left out; a failure while stepping is an error.
std::vector<Session> list_orch_sessions(const OrchestrationDb& db,
                                        const std::optional<std::string>& project_path = std::nullopt);
// The running, paused and recovering sessions, newest first.
std::vector<Session> list_active_orch_sessions(const OrchestrationDb& db);

// The operations above bound to one database, for those who hold the store.
class SessionStore {
 public:
  explicit SessionStore(OrchestrationDb db) : db_(std::move(db)) {}
  void save(const Session& session) const { save_orch_session(db_, session); }
  std::optional<Session> load(std::string_view id) const { return load_orch_session(db_, id); }
  std::vector<Session> list(const std::optional<std::string>& project_path = std::nullopt) const {
    return list_orch_sessions(db_, project_path);
  }
  std::vector<Session> list_active() const { return list_active_orch_sessions(db_); }

 private:
  OrchestrationDb db_;
};

}  // namespace corvanta::persistence
