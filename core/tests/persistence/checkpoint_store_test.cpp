// Listing session checkpoints from rows seeded with raw SQL, and the rows
// the store writes itself.

#include "corvanta/persistence/checkpoint_store.h"

#include <gtest/gtest.h>

#include "corvanta/persistence/row_values.h"
#include "test_support.h"

namespace corvanta::persistence::checkpoint_store {
namespace {

// Only the config part comes from the real writer; the rest is spelled out so that the reader is
// tested against a fixed text. The values 3 and ["a"] are the ones the list test looks for.
std::string snapshot(const std::string& id) {
  return R"({"id":")" + id + R"(","config":)" + write_session_config_json(fallback_session_config("/p")) +
         R"(,"state":"running","current_iteration":3,"total_cost":0.5,"total_tokens":10,"completed_tasks":["a"],)"
         R"("failed_tasks":[],"created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z",)"
         R"("recovery_count":0})";
}

TEST(CheckpointStore, ListsTheSessionsRowsNewestFirstAndSkipsDamagedOnes) {
  test::TestDb t;
  t.exec("INSERT INTO orch_sessions (id, project_path, config_json) VALUES ('s1', '/p', '{}'), ('s2', '/p', '{}')");
  // The word "NULL" as metadata stands for an SQL NULL: bind with an index and no value binds
  // NULL.
  auto insert = [&](const std::string& id, const std::string& session, const std::string& snap,
                    const std::string& metadata, const std::string& created_at) {
    SQLite::Statement q(*get_connection(t.db),
                        "INSERT INTO orch_checkpoints (id, session_id, session_snapshot_json, metadata_json, created_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5)");
    q.bind(1, id);
    q.bind(2, session);
    q.bind(3, snap);
    if (metadata == "NULL")
      q.bind(4);
    else
      q.bind(4, metadata);
    q.bind(5, created_at);
    q.exec();
  };
  // agent_id appears twice on purpose; the later value, "b", is the one that is kept.
  insert("ten", "s1", snapshot("s1"), R"({"agent_id":"a","agent_id":"b","files_changed":2})",
         "2026-01-02T10:00:00+00:00");
  // Metadata that is valid JSON but no object, like the text in the next row that is not JSON at
  // all, costs only the metadata: the checkpoint is listed with an empty map.
  insert("twelve", "s1", snapshot("s1"), "[1]", "2026-01-02T12:00:00+00:00");
  insert("eleven", "s1", snapshot("s1"), "not json", "2026-01-02T11:00:00Z");
  // A snapshot without its required fields drops the whole row, as does the NULL metadata in the
  // row after it. Both have later times than "twelve", so they would head the list if they were
  // kept.
  insert("no-updated-at", "s1", R"({"id":"s1"})", "{}", "2026-01-02T13:00:00Z");
  insert("null-metadata", "s1", snapshot("s1"), "NULL", "2026-01-02T14:00:00Z");
  insert("default-time", "s1", snapshot("s1"), "{}", "2026-01-02 09:00:00");
  insert("other", "s2", snapshot("s2"), "{}", "2026-01-02T15:00:00Z");

  auto list = list_session_checkpoints(t.db, "s1");
  std::vector<std::string> ids;
  for (const auto& c : list) ids.push_back(c.id);
  // The rows were inserted out of order and their times mix the +00:00, Z and plain forms, yet the
  // result runs 12, 11, 10, 9 o'clock. The s2 row is absent because it belongs to another session.
  EXPECT_EQ(ids, (std::vector<std::string>{"twelve", "eleven", "ten", "default-time"}));
  EXPECT_TRUE(list[0].metadata.empty());
  EXPECT_TRUE(list[1].metadata.empty());
  EXPECT_EQ(list[2].metadata.at("agent_id").as_string(), "b");
  EXPECT_EQ(list[2].session_snapshot.current_iteration, 3u);
  EXPECT_EQ(list[2].session_snapshot.completed_tasks, std::vector<std::string>{"a"});
  EXPECT_EQ(format_utc_time(list[3].created_at), "2026-01-02T09:00:00+00:00");

  // Session ids are matched by exact case.
  EXPECT_TRUE(list_session_checkpoints(t.db, "S1").empty());
  EXPECT_TRUE(list_session_checkpoints(t.db, "nobody").empty());
  t.exec("DELETE FROM orch_sessions WHERE id = 's2'");
  // Deleting a session takes its checkpoints with it, so no separate clean-up is needed here.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM orch_checkpoints WHERE session_id = 's2'"), 0);
}

// A chat session names no orch_sessions row; its checkpoints are kept all
// the same, read back as written, in the order they were taken even within
// one second, and replaced when taken again under the same id.
TEST(CheckpointStore, SavesChatCheckpointsAndReadsThemBack) {
  test::TestDb t;
  // Builds a checkpoint whose snapshot and own times are all the given moment. The file name goes
  // into the metadata as a one-element array, which lets the test tell a retaken checkpoint from
  // the first one.
  auto checkpoint = [](std::string id, std::string file, UtcTime at) {
    SessionCheckpoint c;
    c.id = std::move(id);
    c.session_id = "chat-1";
    c.session_snapshot.id = "chat-1";
    c.session_snapshot.config = fallback_session_config("/p");
    c.session_snapshot.created_at = at;
    c.session_snapshot.updated_at = at;
    c.metadata["files_changed"] = json::Value(json::Array{json::Value(std::move(file))});
    c.metadata["agent_id"] = json::Value("orchestrator");
    c.created_at = at;
    return c;
  };
  // The clock is read once, so the three checkpoints lie exactly 0, 5 and 9 microseconds along and
  // their order does not depend on how fast the test runs.
  const UtcTime t0 = utc_now();
  save_checkpoint(t.db, checkpoint("cp-a", "a.txt", t0));
  save_checkpoint(t.db, checkpoint("cp-b", "b.txt", t0 + std::chrono::microseconds(5)));
  // The same id again replaces the first row, time included: cp-a moves from oldest to newest, and
  // the list holds two entries, not three.
  save_checkpoint(t.db, checkpoint("cp-a", "a2.txt", t0 + std::chrono::microseconds(9)));

  auto list = list_session_checkpoints(t.db, "chat-1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "cp-a");
  EXPECT_EQ(list[1].id, "cp-b");
  EXPECT_EQ(list[0].metadata.at("files_changed").as_array().at(0).as_string(), "a2.txt");
  // Exact equality means the stored time keeps the full precision of the original, not just its
  // seconds.
  EXPECT_EQ(list[1].created_at, t0 + std::chrono::microseconds(5));
  EXPECT_EQ(list[1].session_snapshot.config, fallback_session_config("/p"));

  auto one = load_checkpoint(t.db, "cp-b");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->metadata.at("agent_id").as_string(), "orchestrator");
  EXPECT_FALSE(load_checkpoint(t.db, "cp-none").has_value());
}

}  // namespace
}  // namespace corvanta::persistence::checkpoint_store
