// The orchestration database on real files: the pool's connections and
// limits, and migrations over files left by earlier versions.

#include "corvanta/persistence/orchestration_db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvanta/testkit/temp.h"

namespace corvanta::persistence {
namespace {

namespace fs = std::filesystem;

// Waits at most one second for a connection, so tests that exhaust the pool or cannot open the
// file end soon. Tests that need a certain number of connections to run out pass their own limit.
OrchestrationDbConfig small_config(const fs::path& path, std::uint32_t connections = 2) {
  OrchestrationDbConfig config;
  config.db_path = path;
  config.connection_timeout_secs = 1;
  config.max_connections = connections;
  return config;
}

std::string pragma(SQLite::Database& db, const std::string& name) {
  SQLite::Statement q(db, "PRAGMA " + name);
  EXPECT_TRUE(q.executeStep());
  return q.getColumn(0).getString();
}

std::vector<std::string> column_names(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> out;
  SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?1)");
  q.bind(1, table);
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// Returns all rows and not just the first, so comparing with a one-element list also proves that
// the table holds a single version row.
std::vector<long long> version_rows(SQLite::Database& db) {
  std::vector<long long> out;
  SQLite::Statement q(db, "SELECT version FROM orchestration_schema_version");
  while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
  return out;
}

// Meant for aggregates, which yield a row even over an empty table: COUNT gives 0 there, and MAX
// gives NULL, which reads as 0.
long long count(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement q(db, sql);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// A file migrated by the real steps up to `version` and no further.
OrchestrationDb db_at_version(const fs::path& path, int version) {
  OrchestrationDb db = open_orchestration_db(small_config(path));
  MigrateOptions stop;
  // The hook is called ahead of a statement with the number of its step. Throwing at the first
  // statement of a later step leaves the file at the wanted version: with 5, step 6 is stopped
  // before it changes anything.
  stop.before_statement = [version](int step, std::size_t) {
    if (step > version) throw std::runtime_error("stopped for the fixture");
  };
  // The hook's exception leaves the migration as an OrchError, while the steps finished before it
  // stay in the file.
  EXPECT_THROW(migrate_orchestration_db(db, stop), OrchError);
  auto conn = get_connection(db);
  EXPECT_EQ(version_rows(*conn), std::vector<long long>{version});
  return db;
}

TEST(OrchestrationDbPool, EveryConnectionHasTheSetUp) {
  testkit::TempDir dir;
  // Neither parent directory exists yet, so opening has to create them before SQLite can create
  // the file.
  OrchestrationDb db = open_orchestration_db(small_config(dir / "nested" / "deeper" / "orch.db", 3));
  EXPECT_TRUE(fs::exists(dir / "nested" / "deeper" / "orch.db"));
  // Holding all three at once makes sure that three different connections are looked at, not the
  // same one three times.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 3; ++i) held.push_back(get_connection(db));
  for (auto& conn : held) {
    EXPECT_EQ(pragma(*conn, "foreign_keys"), "1");
    EXPECT_EQ(pragma(*conn, "busy_timeout"), "30000");
    EXPECT_EQ(pragma(*conn, "synchronous"), "1");
    EXPECT_EQ(pragma(*conn, "journal_mode"), "wal");
  }
  // All three are still lent out: open counts them, idle counts those waiting in the pool.
  EXPECT_EQ(db.pool_status().open, 3u);
  EXPECT_EQ(db.pool_status().idle, 0u);
}

TEST(OrchestrationDbPool, AFullPoolTimesOutWithARetrySuggestion) {
  testkit::TempDir dir;
  OrchestrationDb db = open_orchestration_db(small_config(dir / "orch.db", 2));
  {
    // Both loans end with this block, which the second half of the test relies on.
    PooledConnection a = get_connection(db);
    PooledConnection b = get_connection(db);
    try {
      // Both connections are out, so this waits the full second from small_config and then throws.
      get_connection(db);
      FAIL() << "a third connection was handed out";
    } catch (const OrchError& e) {
      EXPECT_STREQ(e.what(), "[5001] Database connection failed: timed out waiting for connection");
      EXPECT_TRUE(e.recoverable);
      EXPECT_EQ(e.recovery, ErrorRecovery(RetryRecovery{5, 1000}));
    }
  }
  // given back, both serve again
  PooledConnection c = get_connection(db);
  PooledConnection d = get_connection(db);
  // Still 2, as the returned connections were handed out again and no new one was opened.
  EXPECT_EQ(db.pool_status().opened_total, 2u);
}

TEST(OrchestrationDbPool, AFileThatIsNoDatabaseFailsWithTheLastOpenError) {
  testkit::TempDir dir;
  // The file needs content without SQLite's header, as an empty file would pass for a new
  // database. The stream is a temporary, so the bytes are written and the file is closed before
  // the pool opens it.
  std::ofstream(dir / "orch.db") << std::string(4096, 'x');
  try {
    open_orchestration_db(small_config(dir / "orch.db"));
    FAIL() << "opened";
  } catch (const OrchError& e) {
    EXPECT_EQ(e.code, ErrorCode::DbConnectionFailed);
    // The reason of the last failed attempt is added after the timeout text. With a pool that is
    // merely full there is no such reason, and the text ends at "connection".
    EXPECT_EQ(e.message, "Database connection failed: timed out waiting for connection: file is not a database");
  }
}

TEST(OrchestrationDbPool, OldConnectionsAreReplaced) {
  testkit::TempDir dir;
  OrchestrationDbConfig config = small_config(dir / "orch.db", 2);
  // With a lifetime of zero, a connection is too old by the time it is asked for again, so none is
  // used twice.
  config.max_lifetime = std::chrono::milliseconds(0);
  OrchestrationDb db = open_orchestration_db(config);
  for (int i = 0; i < 5; ++i) {
    PooledConnection conn = get_connection(db);
    EXPECT_EQ(pragma(*conn, "foreign_keys"), "1");
  }
  EXPECT_EQ(db.pool_status().opened_total, 7u);  // two at open, then one per request
  // Seven were opened in all, but replacing them must not push the pool past its limit of 2.
  EXPECT_LE(db.pool_status().open, 2u);
}

TEST(OrchestrationDbPool, WithoutWalTheJournalModeStays) {
  testkit::TempDir dir;
  OrchestrationDbConfig config = small_config(dir / "orch.db", 1);
  config.enable_wal = false;
  OrchestrationDb db = open_orchestration_db(config);
  EXPECT_EQ(pragma(*get_connection(db), "journal_mode"), "delete");
}

TEST(OrchestrationDbPool, CopiesShareThePool) {
  testkit::TempDir dir;
  OrchestrationDb db = open_orchestration_db(small_config(dir / "orch.db", 1));
  OrchestrationDb copy = db;
  PooledConnection held = get_connection(db);
  // The single connection is held through db. The copy can run into the limit only if it shares
  // that pool; with a pool of its own it would be served.
  EXPECT_THROW(get_connection(copy), OrchError);
}

TEST(OrchestrationDbMigration, NewFileReachesTheLastStep) {
  testkit::TempDir dir;
  OrchestrationDb db = open_orchestration_db(small_config(dir / "orch.db"));
  migrate_orchestration_db(db);
  migrate_orchestration_db(db);  // nothing left to do
  auto conn = get_connection(db);
  EXPECT_EQ(version_rows(*conn), std::vector<long long>{kOrchestrationSchemaVersion});
  // The column counts fix the layout: a step that adds or drops a column also has to change the
  // number here.
  const std::vector<std::pair<std::string, std::size_t>> tables = {
      {"orch_sessions", 18},    {"orch_checkpoints", 5},  {"orch_tasks", 28},       {"orch_changelog", 10},
      {"task_audit_log", 7},    {"sidekick_bots", 14},    {"sidekick_messages", 6}, {"sidekick_tool_calls", 10},
      {"sidekick_content", 14}, {"sidekick_metrics", 10}, {"sidekick_secrets", 10}, {"sidekick_secret_audit", 7},
      {"test_flow_runs", 10},   {"test_step_runs", 13},
  };
  for (const auto& [table, columns] : tables) EXPECT_EQ(column_names(*conn, table).size(), columns) << table;
  const auto task_columns = column_names(*conn, "orch_tasks");
  // SQLite's ADD COLUMN puts a new column last, so the last name tells whether the table has its
  // newest column in the expected place.
  EXPECT_EQ(task_columns.back(), "chat_session_id");
  EXPECT_EQ(column_names(*conn, "orch_changelog").back(), "metadata_json");
  // Counts the indexes that have been given a name. Those SQLite makes for keys by itself are
  // called sqlite_autoindex_ and do not match.
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 31);
}

// A new file is made by the script made from the steps at build time; a
// hook on the statements makes it step by step. Both end alike.
TEST(OrchestrationDbMigration, NewFileFromItsScriptMatchesOneMadeByTheSteps) {
  testkit::TempDir dir;
  // Gathers a sorted list of texts for the schema objects, the version and the sequence counters,
  // so that one comparison covers both layout and stored state.
  auto catalogue_and_rows = [](OrchestrationDb& db) {
    auto conn = get_connection(db);
    std::vector<std::string> out;
    // Automatic indexes have NULL in sql, and joining a NULL with || would make the whole text
    // NULL; ifnull keeps their type and name in the list.
    SQLite::Statement q(*conn,
                        "SELECT type || '|' || name || '|' || tbl_name || '|' || ifnull(sql, '') "
                        "FROM sqlite_master ORDER BY 1");
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    for (long long v : version_rows(*conn)) out.push_back("version " + std::to_string(v));
    // These counters belong to the AUTOINCREMENT tables and decide the next ids. The catalogue
    // does not show them, so a difference would go unseen without this query.
    SQLite::Statement seq(*conn, "SELECT name || ' ' || seq FROM sqlite_sequence ORDER BY 1");
    while (seq.executeStep()) out.push_back(seq.getColumn(0).getString());
    return out;
  };
  OrchestrationDb scripted = open_orchestration_db(small_config(dir / "scripted.db"));
  migrate_orchestration_db(scripted);
  OrchestrationDb stepped = open_orchestration_db(small_config(dir / "stepped.db"));
  MigrateOptions steps;
  int statements = 0;
  steps.before_statement = [&](int, std::size_t) { ++statements; };
  migrate_orchestration_db(stepped, steps);
  // Proves that the second file really went through the steps. Without a call of the hook, the
  // test might compare the script with itself.
  EXPECT_GT(statements, 0);
  EXPECT_EQ(catalogue_and_rows(scripted), catalogue_and_rows(stepped));
  EXPECT_EQ(version_rows(*get_connection(scripted)), std::vector<long long>{kOrchestrationSchemaVersion});
  // The check gives a single row reading ok for a sound file and a row for each problem otherwise.
  EXPECT_EQ(
      count(*get_connection(scripted), "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
}

TEST(OrchestrationDbMigration, VersionFiveKeepsItsRowsAndGainsTheLaterTables) {
  testkit::TempDir dir;
  OrchestrationDb db = db_at_version(dir / "orch.db", 5);
  {
    auto conn = get_connection(db);
    // Parents go first, since connections enforce foreign keys: the session, then the task that
    // names it, then the audit row that names the task.
    conn->exec("INSERT INTO orch_sessions (id, project_path, config_json) VALUES ('s1', '/p', '{}')");
    conn->exec(
        "INSERT INTO orch_tasks (id, session_id, title, phase, agent_type) "
        "VALUES ('t1', 's1', 'Title', 'Planning', 'Coder')");
    conn->exec("INSERT INTO task_audit_log (id, task_id, action, timestamp) VALUES ('a1', 't1', 'created', 1)");
    // Shows that the fixture stopped early enough. If the table were there already, finding it
    // after the migration would prove nothing.
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sidekick_bots'"), 0);
  }
  migrate_orchestration_db(db);
  auto conn = get_connection(db);
  EXPECT_EQ(version_rows(*conn), std::vector<long long>{kOrchestrationSchemaVersion});
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM orch_tasks WHERE id = 't1' AND session_id = 's1'"), 1);
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM task_audit_log"), 1);
  // No rows are expected, but the query itself would throw if the table had not been created.
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sidekick_bots"), 0);
}

TEST(OrchestrationDbMigration, StepEightKeepsTheContentRowsAndCanRunAgain) {
  testkit::TempDir dir;
  OrchestrationDb db = db_at_version(dir / "orch.db", 7);
  {
    auto conn = get_connection(db);
    conn->exec("INSERT INTO sidekick_bots (id, project_id, name, config_json) VALUES ('b1', 'p', 'Bot', '{}')");
    // The ids 7 and 9 leave a gap on purpose: if the step numbered the rows afresh, they would not
    // both be found afterwards.
    conn->exec(
        "INSERT INTO sidekick_content (id, bot_id, project_id, platform, body) "
        "VALUES (7, 'b1', 'p', 'x', 'first'), (9, 'b1', 'p', 'x', 'second')");
  }
  migrate_orchestration_db(db);
  // Round 0 checks the first migration and round 1 the repeated one. The repeat at the end of
  // round 1 is checked by the deletion after the loop.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto conn = get_connection(db);
    EXPECT_EQ(version_rows(*conn), std::vector<long long>{kOrchestrationSchemaVersion});
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sidekick_content WHERE id IN (7, 9)"), 2);
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'idx_sidekick_content_%'"), 2);
    // the bot's deletion still reaches its content: the table kept its foreign key
    conn->exec("INSERT INTO sidekick_content (bot_id, project_id, platform, body) VALUES ('b1', 'p', 'x', 'new')");
    // Numbering has to go on after the rows that were kept, so the new id lies above 9.
    EXPECT_GT(count(*conn, "SELECT MAX(id) FROM sidekick_content"), 9);
    // Removed so that the maximum in the next round can come only from that round's own insert.
    conn->exec("DELETE FROM sidekick_content WHERE body = 'new'");
    // set back to 7 as an older build would leave it: steps 8 and 9 run again
    conn->exec("UPDATE orchestration_schema_version SET version = 7");
    { PooledConnection given_back = std::move(conn); }
    // The connection was moved into an object whose scope has ended, so it is back in the pool
    // before the steps run.
    migrate_orchestration_db(db);
  }
  auto conn = get_connection(db);
  // The content goes with the bot only if the table still has its cascading foreign key and this
  // connection enforces it.
  conn->exec("DELETE FROM sidekick_bots WHERE id = 'b1'");
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sidekick_content"), 0);
}

TEST(OrchestrationDbMigration, AStepThatFailsHalfWayRunsAgain) {
  testkit::TempDir dir;
  OrchestrationDb db = open_orchestration_db(small_config(dir / "orch.db"));
  MigrateOptions fail;
  // Throws partway into step 9, so that work already done within the same step has to be undone.
  fail.before_statement = [](int step, std::size_t index) {
    if (step == 9 && index == 2) throw std::runtime_error("disk gone");
  };
  try {
    migrate_orchestration_db(db, fail);
    FAIL() << "migrated";
  } catch (const OrchError& e) {
    // The hook's plain runtime_error arrives as an OrchError, with its text kept behind the usual
    // prefix.
    EXPECT_EQ(e.code, ErrorCode::DbQueryFailed);
    EXPECT_EQ(e.message, "Database query failed: disk gone");
  }
  {
    auto conn = get_connection(db);
    // Step 8 is kept and step 9 is undone as a whole: the version and the 26 columns belong
    // together, and the finished table has 28.
    EXPECT_EQ(version_rows(*conn), std::vector<long long>{8});
    EXPECT_EQ(column_names(*conn, "orch_tasks").size(), 26u);
  }
  migrate_orchestration_db(db);
  auto conn = get_connection(db);
  EXPECT_EQ(version_rows(*conn), std::vector<long long>{kOrchestrationSchemaVersion});
  EXPECT_EQ(column_names(*conn, "orch_tasks").size(), 28u);
}

TEST(OrchestrationDbMigration, ReferencesAreEnforced) {
  testkit::TempDir dir;
  OrchestrationDb db = open_orchestration_db(small_config(dir / "orch.db"));
  migrate_orchestration_db(db);
  auto conn = get_connection(db);
  // No flow run has the id none, so SQLite refuses the row. The statement goes straight to the
  // connection, which is why its own exception type arrives here and not an OrchError.
  try {
    conn->exec(
        "INSERT INTO test_step_runs (id, flow_run_id, step_index, label, status, started_at) "
        "VALUES ('s', 'none', 0, 'l', 'passed', 0)");
    FAIL() << "inserted";
  } catch (const SQLite::Exception& e) {
    EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
  }
}

}  // namespace
}  // namespace corvanta::persistence
