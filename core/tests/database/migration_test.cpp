// Opening and migrating real state.db files: a new file, files left by
// earlier versions or failed starts, and steps that fail half-way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvanta/database/state_database.h"
#include "corvanta/log/log.h"
#include "corvanta/testkit/temp.h"
#include "test_support.h"

namespace corvanta::database {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A file brought to `version` by the real steps: the open is made to fail on
// the first statement of the next step.
void make_file_at(const fs::path& path, int version) {
  OpenOptions stop;
  stop.before_migration_statement = [version](int step, std::size_t) {
    if (step == version + 1) throw std::runtime_error("stopped for the fixture");
  };
  EXPECT_THROW(StateDatabase::open(path, stop), std::runtime_error);
  ASSERT_EQ(version_rows(path), std::vector<long long>{version});
}

void integrity_check(const fs::path& path) {
  SQLite::Database db = raw(path);
  db.exec("INSERT INTO chat_messages_fts(chat_messages_fts) VALUES ('integrity-check')");
  EXPECT_EQ(strings(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST(StateDatabaseMigration, NewFileReachesTheLastStepWithTheCataloguedSchema) {
  corvanta::testkit::TempDir dir;
  std::vector<std::string> lines;
  log::init("corvanta_core::core::database=debug");
  log::set_output([&](std::string_view line) { lines.emplace_back(line); });
  const fs::path path = dir / "nested" / "corvanta" / "state.db";
  auto db = StateDatabase::open(path);
  log::set_output({});
  log::init("corvanta_daemon=info");

  EXPECT_EQ(version_rows(path), std::vector<long long>{StateDatabase::kSchemaVersion});
  EXPECT_EQ(schema_dump(path), corvanta::testkit::read_file(CORVANTA_STATE_SCHEMA_GOLDEN));
  // the additions that meet columns step 1 and 6 declared, and the three
  // aimed at a table of an earlier schema
  std::size_t column_lines = 0;
  for (const std::string& l : lines) {
    if (l.find("column may already exist") != std::string::npos) ++column_lines;
  }
  EXPECT_EQ(column_lines, 12u);
  auto has = [&](std::string_view text) {
    for (const std::string& l : lines) {
      if (l.find(text) != std::string::npos && l.find("DEBUG") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("Migration v2: temperature column may already exist: duplicate column name: temperature"));
  EXPECT_TRUE(has("Migration v11: total_tokens_used column may already exist: no such table: projects"));

  // the single rows of the two one-row tables, and foreign keys are live
  SQLite::Database conn = raw(path);
  EXPECT_EQ(strings(conn, "SELECT id FROM app_state"), std::vector<std::string>{"1"});
  EXPECT_EQ(strings(conn, "SELECT id FROM global_toolbox_config"), std::vector<std::string>{"1"});
  ChatMessageRow orphan;
  orphan.session_id = "nobody";
  orphan.message_id = 1;
  orphan.sender = "user";
  orphan.content = "hi";
  orphan.created_at = "2026-01-01T00:00:00Z";
  EXPECT_THROW(db->insert_chat_message(orphan), Error);
}

TEST(StateDatabaseMigration, OpeningAgainRunsNoStep) {
  corvanta::testkit::TempDir dir;
  const fs::path path = dir / "state.db";
  StateDatabase::open(path);
  OpenOptions watch;
  int statements = 0;
  watch.before_migration_statement = [&](int, std::size_t) { ++statements; };
  StateDatabase::open(path, watch);
  EXPECT_EQ(statements, 0);
  EXPECT_EQ(version_rows(path), std::vector<long long>{StateDatabase::kSchemaVersion});
}

// A step whose third statement fails lands none of its changes; the next
// open runs it whole.
TEST(StateDatabaseMigration, FailedStepLeavesThePreviousVersionAndNoneOfItsChanges) {
  struct Case {
    int step;
    std::string table;   // a table or column the step makes
    std::string column;  // empty: the table
  };
  const std::vector<Case> cases = {
      {4, "app_state", "command_palette_open"},  // column additions
      {5, "daemon_sessions", ""},                // tables and indexes
      {11, "token_usage_logs", ""},              // table, then tolerated additions
      {16, "chat_messages_fts", ""},             // full-text table and triggers
      {18, "reviewer_custom_rules", ""},         // table and column additions
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    corvanta::testkit::TempDir dir;
    const fs::path path = dir / "state.db";
    OpenOptions fail;
    fail.before_migration_statement = [&](int step, std::size_t index) {
      if (step == c.step && index == 2) throw std::runtime_error("disk on fire");
    };
    try {
      StateDatabase::open(path, fail);
      ADD_FAILURE() << "the open succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "disk on fire");
    }
    EXPECT_EQ(version_rows(path), std::vector<long long>{c.step - 1});
    if (c.column.empty()) {
      EXPECT_FALSE(has_table(path, c.table));
    } else {
      EXPECT_FALSE(has_column(path, c.table, c.column));
    }
    StateDatabase::open(path);
    EXPECT_EQ(version_rows(path), std::vector<long long>{StateDatabase::kSchemaVersion});
    EXPECT_EQ(schema_dump(path), corvanta::testkit::read_file(CORVANTA_STATE_SCHEMA_GOLDEN));
  }
}

// Everything SQLite keeps of a schema, one entry a line.
std::vector<std::string> catalogue(const fs::path& path) {
  SQLite::Database conn = raw(path);
  return strings(conn,
                 "SELECT type || '|' || name || '|' || tbl_name || '|' || ifnull(sql, '') FROM sqlite_master "
                 "ORDER BY type, name");
}

// Every row of every table, full-text tables' own among them, one a line;
// the moment a row was written reads "<time>".
std::vector<std::string> rows(const fs::path& path) {
  SQLite::Database conn = raw(path);
  std::vector<std::string> out;
  for (const std::string& table :
       strings(conn,
               "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type IN ('table', 'shadow') "
               "AND name NOT IN ('sqlite_schema', 'sqlite_master') ORDER BY name")) {
    std::string values;
    for (const std::string& c : strings(conn, "SELECT name FROM pragma_table_info('" + table + "')")) {
      values += (values.empty() ? "" : " || '|' || ") + std::string("quote(\"") + c + "\")";
    }
    for (std::string row : strings(conn, "SELECT " + values + " FROM \"" + table + "\" ORDER BY 1")) {
      for (std::size_t at = row.find("'20"); at != std::string::npos; at = row.find("'20", at + 1)) {
        if (row.size() > at + 20 && row[at + 11] == ' ' && row[at + 20] == '\'') row.replace(at, 21, "<time>");
      }
      out.push_back(table + ": " + row);
    }
  }
  return out;
}

// A new file is made in one transaction, by the script made from the steps
// at build time; a file that has a version takes each of the rest in a
// transaction of its own. Both end alike, rows and all.
TEST(StateDatabaseMigration, NewFileInOneTransactionMatchesOneMadeStepByStep) {
  corvanta::testkit::TempDir dir;
  make_file_at(dir / "steps.db", 1);
  OpenOptions count;
  int commits_seen = 0;
  count.before_migration_statement = [&](int step, std::size_t index) {
    // each step before this one has committed: a second connection sees it
    if (index == 0) commits_seen += version_rows_or_none(dir / "steps.db") == std::vector<long long>{step - 1};
  };
  StateDatabase::open(dir / "steps.db", count);
  EXPECT_EQ(commits_seen, StateDatabase::kSchemaVersion - 1);
  StateDatabase::open(dir / "one.db");
  EXPECT_EQ(version_rows(dir / "one.db"), version_rows(dir / "steps.db"));
  EXPECT_EQ(version_rows(dir / "one.db"), std::vector<long long>{StateDatabase::kSchemaVersion});
  EXPECT_EQ(catalogue(dir / "one.db"), catalogue(dir / "steps.db"));
  EXPECT_FALSE(catalogue(dir / "one.db").empty());
  EXPECT_EQ(rows(dir / "one.db"), rows(dir / "steps.db"));
  EXPECT_THAT(rows(dir / "one.db"), ::testing::Contains("global_toolbox_config: 1|NULL|15000|NULL|<time>"));
  EXPECT_EQ(schema_dump(dir / "one.db"), corvanta::testkit::read_file(CORVANTA_STATE_SCHEMA_GOLDEN));
  integrity_check(dir / "one.db");
}

// A start killed while it makes the file (a real process, SIGKILL in the
// middle of the steps) leaves no step committed; the next start makes the
// whole file.
TEST(StateDatabaseMigration, StartKilledWhileMakingTheFileLeavesOneTheNextStartCompletes) {
  for (const int killed_at : {1, 10, StateDatabase::kSchemaVersion}) {
    SCOPED_TRACE(killed_at);
    corvanta::testkit::TempDir dir;
    const fs::path path = dir / "state.db";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      OpenOptions die;
      die.before_migration_statement = [killed_at](int step, std::size_t index) {
        if (step == killed_at && index == 1) ::raise(SIGKILL);
      };
      try {
        StateDatabase::open(path, die);
      } catch (...) {
      }
      ::_exit(3);  // only reached when the kill did not happen
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    // nothing of the killed start counts: no table, no version
    EXPECT_TRUE(version_rows_or_none(path).empty());
    EXPECT_FALSE(has_table(path, "app_state"));

    StateDatabase::open(path);
    EXPECT_EQ(version_rows(path), std::vector<long long>{StateDatabase::kSchemaVersion});
    EXPECT_EQ(schema_dump(path), corvanta::testkit::read_file(CORVANTA_STATE_SCHEMA_GOLDEN));
    integrity_check(path);
  }
}

// An earlier start that failed inside step 4 left one column of it behind.
TEST(StateDatabaseMigration, VersionThreeWithHalfAppliedStepFourMigrates) {
  corvanta::testkit::TempDir dir;
  const fs::path path = dir / "state.db";
  make_file_at(path, 3);
  raw(path).exec("ALTER TABLE app_state ADD COLUMN command_palette_open INTEGER NOT NULL DEFAULT 0");

  StateDatabase::open(path);
  EXPECT_EQ(version_rows(path), std::vector<long long>{StateDatabase::kSchemaVersion});
  EXPECT_EQ(schema_dump(path), corvanta::testkit::read_file(CORVANTA_STATE_SCHEMA_GOLDEN));
}

// Messages stored before the full-text index existed become searchable, and
// running the backfill again (the version table lost) keeps the index sound.
// The sizes of their histories are counted by the step that starts keeping
// them, and not a second time when the steps run again.
TEST(StateDatabaseMigration, VersionNineMessagesAreIndexedAndStaySoundWhenStepsRunAgain) {
  corvanta::testkit::TempDir dir;
  const fs::path path = dir / "state.db";
  make_file_at(path, 9);
  {
    SQLite::Database conn = raw(path);
    conn.exec("INSERT INTO chat_sessions (id, title) VALUES ('s1', 'Old chat')");
    conn.exec(
        "INSERT INTO chat_messages (session_id, message_id, sender, content, created_at) VALUES "
        "('s1', 1, 'user', 'where is the lighthouse keeper', '2025-01-01 10:00:00'), "
        "('s1', 2, 'assistant', 'the keeper sleeps', '2025-01-01 10:00:01')");
  }
  auto db = StateDatabase::open(path);
  auto hits = db->search_chat_messages("lighthouse", std::nullopt, 20);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].snippet, "where is the <mark>lighthouse</mark> keeper");
  EXPECT_EQ(hits[0].session_title, "Old chat");
  integrity_check(path);
  // "user" 1 token + 30 bytes 8, "assistant" 3 + 17 bytes 5
  EXPECT_EQ(db->chat_history_size("s1").rows, 2u);
  EXPECT_EQ(db->chat_history_size("s1").tokens, 17u);

  db.reset();
  raw(path).exec("DROP TABLE schema_version");
  db = StateDatabase::open(path);
  EXPECT_EQ(version_rows(path), std::vector<long long>{StateDatabase::kSchemaVersion});
  integrity_check(path);
  EXPECT_EQ(db->search_chat_messages("keeper", std::nullopt, 20).size(), 2u);
  EXPECT_EQ(db->list_chat_messages("s1").size(), 2u);
  EXPECT_EQ(db->chat_history_size("s1").tokens, 17u);
  ChatMessageRow more;
  more.session_id = "s1";
  more.sender = "user";
  more.content = "abcd";
  more.created_at = "2025-01-01 10:00:02";
  db->append_chat_message(more);
  EXPECT_EQ(db->chat_history_size("s1").rows, 3u);
  EXPECT_EQ(db->chat_history_size("s1").tokens, 19u);
}

// Sessions whose keys repeat are numbered again in the order their rows
// were stored; other sessions keep their keys; a repeated key is refused
// from then on.
TEST(StateDatabaseMigration, RepeatedMessageKeysAreNumberedAgainAndRefusedAfter) {
  corvanta::testkit::TempDir dir;
  const fs::path path = dir / "state.db";
  make_file_at(path, 18);
  {
    SQLite::Database conn = raw(path);
    conn.exec("INSERT INTO chat_sessions (id, title) VALUES ('s1', 'a'), ('s2', 'b')");
    conn.exec(
        "INSERT INTO chat_messages (session_id, message_id, sender, content, created_at) VALUES "
        "('s1', 1, 'user', 'first', 't'), ('s1', 3, 'assistant', 'kept', 't'), "
        "('s1', 3, 'user', 'later', 't'), ('s2', 4, 'user', 'alone', 't'), ('s2', 9, 'user', 'gap', 't')");
  }
  auto db = StateDatabase::open(path);
  std::vector<std::string> keys;
  for (const char* s : {"s1", "s2"}) {
    for (const auto& m : db->list_chat_messages(s)) keys.push_back(std::to_string(m.message_id) + " " + m.content);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"1 first", "2 kept", "3 later", "4 alone", "9 gap"}));
  ChatMessageRow again;
  again.session_id = "s2";
  again.message_id = 9;
  again.sender = "user";
  again.content = "x";
  again.created_at = "t";
  EXPECT_THROW(db->insert_chat_message(again), Error);
  integrity_check(path);
  EXPECT_EQ(db->search_chat_messages("later", std::nullopt, 20).size(), 1u);
}

TEST(StateDatabaseMigration, StoredVersionCases) {
  struct Case {
    std::string name;
    std::string change;  // run on a file at the current version
    std::vector<long long> versions_after;
    bool steps_run;
  };
  const std::vector<Case> cases = {
      {"missing version table beside the tables", "DROP TABLE schema_version", {StateDatabase::kSchemaVersion}, true},
      {"empty version table", "DELETE FROM schema_version", {StateDatabase::kSchemaVersion}, true},
      {"two version rows", "INSERT INTO schema_version (version) VALUES (5)", {StateDatabase::kSchemaVersion}, true},
      {"version zero", "UPDATE schema_version SET version = 0", {StateDatabase::kSchemaVersion}, true},
      {"negative version", "UPDATE schema_version SET version = -3", {StateDatabase::kSchemaVersion}, true},
      {"newer schema", "UPDATE schema_version SET version = 1000", {1000}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvanta::testkit::TempDir dir;
    const fs::path path = dir / "state.db";
    {
      auto db = StateDatabase::open(path);
      db->set_setting("theme", "dark");
    }
    raw(path).exec(c.change);
    int statements = 0;
    OpenOptions watch;
    watch.before_migration_statement = [&](int, std::size_t) { ++statements; };
    auto db = StateDatabase::open(path, watch);
    EXPECT_EQ(statements > 0, c.steps_run);
    SQLite::Database conn = raw(path);
    EXPECT_EQ(strings(conn, "SELECT CAST(version AS TEXT) FROM schema_version"),
              std::vector<std::string>{std::to_string(c.versions_after[0])});
    EXPECT_EQ(db->get_setting("theme"), "dark");
  }
}

TEST(StateDatabaseMigration, OpenFailuresNameTheirCause) {
  corvanta::testkit::TempDir dir;
  // a folder in place of the file
  fs::create_directories(dir / "state.db");
  try {
    StateDatabase::open(dir / "state.db");
    ADD_FAILURE() << "opened a folder";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("unable to open database file"), std::string::npos) << e.what();
  }
  // a file in place of the parent folder
  corvanta::testkit::write_file(dir / "blocker", "x");
  EXPECT_THROW(StateDatabase::open(dir / "blocker" / "state.db"), Error);
  // bytes that are no database
  corvanta::testkit::write_file(dir / "junk.db", std::string(4096, 'j'));
  try {
    StateDatabase::open(dir / "junk.db");
    ADD_FAILURE() << "opened junk";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
  EXPECT_EQ(corvanta::testkit::read_file(dir / "junk.db"), std::string(4096, 'j'));
}

TEST(StateDatabaseMigration, DefaultPathFollowsTheConfigFolder) {
  corvanta::testkit::TempDir dir;
  {
    corvanta::testkit::ScopedEnv home("HOME", dir.path().string());
    corvanta::testkit::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(StateDatabase::default_path(), dir / ".config" / "corvanta" / "state.db");
  }
  {
    corvanta::testkit::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "cfg").string());
    EXPECT_EQ(StateDatabase::default_path(), dir / "cfg" / "corvanta" / "state.db");
  }
}

}  // namespace
}  // namespace corvanta::database
