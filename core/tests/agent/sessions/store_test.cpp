// The agent session store on real files in a temporary project.

#include "corvanta/agent/sessions/store.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "corvanta/testkit/temp.h"

namespace corvanta::agent::sessions::store {
namespace {

// Each call opens its own connection on the store's file, read-only by SQLiteCpp's default, so the
// value is what was committed to disk and not something the store object remembers. A query that
// yields no row throws, which is why checks that may match nothing ask for COUNT(*).
std::int64_t column(const AgentSessionStore& s, const std::string& sql) {
  SQLite::Database db(s.db_path.string());
  return db.execAndGet(sql).getInt64();
}

TEST(AgentSessionStore, RecordsCountsAndFindsMessages) {
  testkit::TempDir project;
  auto store = open_session_store(project.path());
  EXPECT_EQ(store.db_path, project / ".corvanta" / "sessions.db");
  store = open_session_store(project.path());  // a second open is harmless

  ensure_session(store, "s1", project.path().string());
  // Taken before the second ensure_session, so the hit's started_at below also shows that the
  // repeat did not restart the session.
  const auto started = column(store, "SELECT started_at FROM sessions WHERE id = 's1'");
  ensure_session(store, "s1", "/elsewhere");
  EXPECT_EQ(column(store, "SELECT COUNT(*) FROM sessions"), 1);
  // The repeat with another path neither adds a row nor overwrites the path of the first call.
  EXPECT_EQ(column(store, "SELECT COUNT(*) FROM sessions WHERE project_path = '/elsewhere'"), 0);

  append_message(store, "s1", "user", "Fix the login page");
  append_message(store, "s1", "user", "Make the tests RUN faster", "shell");
  append_message(store, "s1", "user", "Deploy to staging");
  EXPECT_EQ(column(store, "SELECT message_count FROM sessions WHERE id = 's1'"), 3);
  // The tool name is the optional last argument; just one of the three appends passes it.
  EXPECT_EQ(column(store, "SELECT COUNT(*) FROM messages WHERE tool_name = 'shell'"), 1);

  // stemming and case: "running" finds "RUN"
  auto hits = search_messages(store, "running", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].content, "Make the tests RUN faster");
  EXPECT_EQ(hits[0].session_id, "s1");
  EXPECT_EQ(hits[0].role, "user");
  EXPECT_EQ(hits[0].started_at, started);
  EXPECT_TRUE(search_messages(store, "nothing", 10).empty());
}

TEST(AgentSessionStore, LimitsAndRanksHits) {
  testkit::TempDir project;
  auto store = open_session_store(project.path());
  ensure_session(store, "s", "p");
  append_message(store, "s", "user", "deploy once and then wait for the long pipeline to finish completely");
  append_message(store, "s", "user", "deploy deploy deploy");
  for (int i = 0; i < 3; ++i)
    append_message(store, "s", "user", "please deploy the branch number " + std::to_string(i));
  auto hits = search_messages(store, "deploy", 2);
  ASSERT_EQ(hits.size(), 2u);
  // Three uses in three words outrank a single use in a long sentence. A smaller rank is the
  // better one, so hits come in ascending rank.
  EXPECT_EQ(hits[0].content, "deploy deploy deploy");
  EXPECT_LE(hits[0].rank, hits[1].rank);
  // Two messages plus the three from the loop contain the word, so the 2 above came from the
  // limit.
  EXPECT_EQ(search_messages(store, "deploy", 10).size(), 5u);
}

TEST(AgentSessionStore, BrokenQueriesAndMissingIndexAreErrors) {
  testkit::TempDir project;
  auto store = open_session_store(project.path());
  ensure_session(store, "s", "p");
  append_message(store, "s", "user", "an unbalanced quote");
  // Malformed search text throws instead of giving an empty result, so a caller passing on free
  // text has to expect it.
  EXPECT_THROW(search_messages(store, "\"unbalanced", 5), std::runtime_error);
  {
    // Write access must be asked for, as the default mode is read-only. The block closes this
    // connection before the store searches again.
    SQLite::Database db(store.db_path.string(), SQLite::OPEN_READWRITE);
    db.exec("DROP TABLE messages_fts");
  }
  try {
    search_messages(store, "quote", 5);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no such table"), std::string::npos) << e.what();
  }
}

TEST(AgentSessionStore, AMessageAndItsCountLandTogether) {
  testkit::TempDir project;
  auto store = open_session_store(project.path());
  ensure_session(store, "s", "p");
  {
    // the counter's update fails after the message went in
    SQLite::Database db(store.db_path.string(), SQLite::OPEN_READWRITE);
    // ABORT undoes just the failing UPDATE, not earlier statements of the same transaction. Zero
    // messages afterwards therefore means that append_message rolled its own insert back.
    db.exec("CREATE TRIGGER no_count BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'counter refused'); END");
  }
  EXPECT_THROW(append_message(store, "s", "user", "lost?"), std::runtime_error);
  EXPECT_EQ(column(store, "SELECT COUNT(*) FROM messages"), 0);
  // a session that was never recorded takes no message
  EXPECT_THROW(append_message(store, "nobody", "user", "x"), std::runtime_error);
}

TEST(AgentSessionStore, OpenFailuresSayWhat) {
  testkit::TempDir project;
  testkit::write_file(project / ".corvanta", "a file where the folder goes");
  EXPECT_THROW(open_session_store(project.path()), std::system_error);
  testkit::TempDir other;
  // The folder can be made here, but a directory sits where the database file goes, so the failure
  // comes from SQLite and carries the store's prefix.
  std::filesystem::create_directories(other / ".corvanta" / "sessions.db");
  try {
    open_session_store(other.path());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to open sessions DB: ")) << e.what();
  }
}

// A cloned repository can ship .corvanta, or the database in it, as a link to
// a place elsewhere: the store is never opened or made there.
TEST(AgentSessionStore, LinksAreRefused) {
  for (const char* link : {".corvanta", ".corvanta/sessions.db"}) {
    SCOPED_TRACE(link);
    testkit::TempDir project;
    testkit::TempDir outside;
    // SQLite takes an empty file for an empty database. Following the link would create tables in
    // it and change the snapshot.
    testkit::write_file(outside / "sessions.db", "");
    testkit::plant_link(project / link, std::string(link) == ".corvanta" ? outside.path() : outside / "sessions.db");
    const auto before = testkit::tree_snapshot(outside.path());
    EXPECT_THROW(open_session_store(project.path()), std::runtime_error);
    EXPECT_EQ(testkit::tree_snapshot(outside.path()), before);
  }
}

}  // namespace
}  // namespace corvanta::agent::sessions::store
