/*
 * Saves snapshots of a session with their metadata as JSON text in orch_checkpoints, and reads
 * them back by session or by id. Both readers share one row function, which reports a snapshot it
 * cannot parse as a column error. The list logs that error and skips the row, while loading a
 * single checkpoint passes it on as a failure.
 */
#include "corvanta/persistence/checkpoint_store.h"

#include <fmt/format.h>

#include <algorithm>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/row_values.h"

namespace corvanta::persistence::checkpoint_store {

// Accepts only a JSON object; other values and broken text give nullopt. If a name occurs twice,
// the later value wins.
std::optional<CheckpointMetadata> parse_checkpoint_metadata(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  CheckpointMetadata out;
  for (const auto& m : v->as_object()) out.insert_or_assign(m.name, m.value);
  return out;
}

// For readers to whom unreadable metadata is no reason to refuse the checkpoint; it then looks the
// same as an empty object.
CheckpointMetadata metadata_or_empty(std::string_view text) {
  return parse_checkpoint_metadata(text).value_or(CheckpointMetadata{});
}

// Reads the columns by position, so each query that feeds it has to select id, session, snapshot,
// metadata and time in this order.
SessionCheckpoint read_session_snapshot(const SQLite::Statement& row) {
  SessionCheckpoint c;
  c.id = sqlite::text(row, 0);
  c.session_id = sqlite::text(row, 1);
  const std::string snapshot = sqlite::text(row, 2);
  const std::string metadata = sqlite::text(row, 3);
  const std::string created_at = sqlite::text(row, 4);
  // Unlike the metadata, a checkpoint is of no use without its session, so a parse failure here
  // rejects the row.
  auto session = parse_session(snapshot);
  if (!session.ok())
    throw sqlite::ColumnError(fmt::format("column `session_snapshot_json`: {}", session.error().to_string()));
  c.session_snapshot = std::move(session.value());
  c.metadata = metadata_or_empty(metadata);
  c.created_at = stored_time_or_now(created_at);
  return c;
}

std::vector<SessionCheckpoint> list_session_checkpoints(const OrchestrationDb& db, std::string_view session_id) {
  PooledConnection conn = get_connection(db);
  std::vector<SessionCheckpoint> out;
  try {
    SQLite::Statement q(*conn,
                        "SELECT id, session_id, session_snapshot_json, metadata_json, created_at FROM orch_checkpoints "
                        "WHERE session_id = ?1 ORDER BY created_at DESC");
    q.bind(1, std::string(session_id));
    while (q.executeStep()) {
      try {
        out.push_back(read_session_snapshot(q));
      } catch (const sqlite::ColumnError& e) {
        log::logger("corvanta_core::persistence::checkpoint_store")
            .debug("Skipping an unreadable orch_checkpoints row: {}", e.what());
      }
    }
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
  return out;
}

// Stores a checkpoint, replacing any row with the same id.
void save_checkpoint(const OrchestrationDb& db, const SessionCheckpoint& checkpoint) {
  std::string snapshot;
  write_session_object(snapshot, checkpoint.session_snapshot);
  json::Object metadata;
  for (const auto& [key, value] : checkpoint.metadata) metadata.push_back({key, value});
  // one order whatever the map's: the row reads back the same
  std::sort(metadata.begin(), metadata.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::string metadata_text = json::to_string(json::Value(std::move(metadata)));
  PooledConnection conn = get_connection(db);
  try {
    SQLite::Statement q(*conn,
                        "INSERT OR REPLACE INTO orch_checkpoints (id, session_id, session_snapshot_json, metadata_json, "
                        "created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    q.bind(1, checkpoint.id);
    q.bind(2, checkpoint.session_id);
    q.bind(3, snapshot);
    q.bind(4, metadata_text);
    // A fixed nine digits keep nanoseconds and give each time the same fraction width, half a
    // second being .500000000, so that sorting the text by created_at does not trip over differing
    // lengths.
    q.bind(5, text::format_rfc3339(checkpoint.created_at, {.fraction_digits = 9}));
    q.exec();
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
}

// Returns nullopt only when the id has no row; one that exists but cannot be read throws, so the
// caller can tell the two apart.
std::optional<SessionCheckpoint> load_checkpoint(const OrchestrationDb& db, std::string_view id) {
  PooledConnection conn = get_connection(db);
  try {
    SQLite::Statement q(*conn,
                        "SELECT id, session_id, session_snapshot_json, metadata_json, created_at FROM orch_checkpoints "
                        "WHERE id = ?1");
    q.bind(1, std::string(id));
    if (!q.executeStep()) return std::nullopt;
    try {
      return read_session_snapshot(q);
    } catch (const sqlite::ColumnError& e) {
      throw OrchError(ErrorCode::DbQueryFailed, fmt::format("checkpoint {} does not read: {}", id, e.what()));
    }
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
}

}  // namespace corvanta::persistence::checkpoint_store
