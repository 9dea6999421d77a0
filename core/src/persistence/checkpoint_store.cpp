#include "corvanta/persistence/checkpoint_store.h"

#include <fmt/format.h>

#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/row_values.h"

namespace corvanta::persistence::checkpoint_store {

std::optional<CheckpointMetadata> parse_checkpoint_metadata(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  CheckpointMetadata out;
  for (const auto& m : v->as_object()) out.insert_or_assign(m.name, m.value);
  return out;
}

CheckpointMetadata metadata_or_empty(std::string_view text) {
  return parse_checkpoint_metadata(text).value_or(CheckpointMetadata{});
}

SessionCheckpoint read_session_snapshot(const SQLite::Statement& row) {
  SessionCheckpoint c;
  c.id = sqlite::text(row, 0);
  c.session_id = sqlite::text(row, 1);
  const std::string snapshot = sqlite::text(row, 2);
  const std::string metadata = sqlite::text(row, 3);
  const std::string created_at = sqlite::text(row, 4);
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

}  // namespace corvanta::persistence::checkpoint_store
