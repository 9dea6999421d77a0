#pragma once
// The checkpoints of sessions, kept in orch_checkpoints: those of
// orchestration sessions, and those a chat turn takes before it changes a
// project file (their metadata names the project and the snapshot's tag).

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvanta/json/value.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/session.h"

namespace corvanta::persistence::checkpoint_store {

using CheckpointMetadata = std::unordered_map<std::string, json::Value>;

struct SessionCheckpoint {
  std::string id;
  std::string session_id;
  Session session_snapshot;
  CheckpointMetadata metadata;  // agent_id, description, files_changed, git_commit_hash, ...
  UtcTime created_at;
};

// A JSON object's members (the last of a repeated key); nullopt for any
// other text.
std::optional<CheckpointMetadata> parse_checkpoint_metadata(std::string_view text);
CheckpointMetadata metadata_or_empty(std::string_view text);

// A row of id, session_id, session_snapshot_json, metadata_json, created_at.
// Throws sqlite::ColumnError for a NULL or non-text column and for a
// snapshot that does not read as a Session.
SessionCheckpoint read_session_snapshot(const SQLite::Statement& row);

// The session's checkpoints (exact id), newest first. Rows that do not read
// are left out; a failure while stepping is an error.
std::vector<SessionCheckpoint> list_session_checkpoints(const OrchestrationDb& db, std::string_view session_id);

// Inserts the checkpoint, or replaces the row of the same id (a checkpoint
// taken again for the same call). The time is stored with nanoseconds so
// that checkpoints of one second keep their order. Throws OrchError.
void save_checkpoint(const OrchestrationDb& db, const SessionCheckpoint& checkpoint);

// The checkpoint of that id; none when no row has it. Throws OrchError,
// also for a row that does not read.
std::optional<SessionCheckpoint> load_checkpoint(const OrchestrationDb& db, std::string_view id);

// The listing bound to one database, for those who hold the store.
class CheckpointStore {
 public:
  explicit CheckpointStore(OrchestrationDb db) : db_(std::move(db)) {}
  std::vector<SessionCheckpoint> list(std::string_view session_id) const {
    return list_session_checkpoints(db_, session_id);
  }

 private:
  OrchestrationDb db_;
};

}  // namespace corvanta::persistence::checkpoint_store
