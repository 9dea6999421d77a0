// The statements of a chat turn's operations are prepared once per handle
// and kept, each left reset between uses: after a failed step, across
// schema changes, and without holding the file's lock.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "corvanta/database/state_database.h"
#include "corvanta/testkit/temp.h"
#include "test_support.h"

namespace corvanta::database {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Looks into the handle's own connection to count the prepared statements it holds after whole
// chat turns, after refused writes and after another connection has rebuilt a table. The SQL texts
// serve as search keys: held() walks the connection's statements and compares text exactly, so a
// change of even one space in the database's SQL must be repeated here or the count falls to 0.
// The fixture's turn() drives the ordinary calls, and the tests then expect one idle copy of each
// text.
constexpr std::string_view kReadSetting = "SELECT value FROM settings WHERE key = ?1";
constexpr std::string_view kWriteSetting =
    "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?1, ?2, datetime('now'))";
constexpr std::string_view kInsertMessage =
    "INSERT INTO chat_messages (session_id, message_id, sender, sender_name, content, thinking, tool_calls_json, "
    "images_json, tokens_used, created_at, is_partial) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
constexpr std::string_view kNextMessageId =
    "SELECT COALESCE(MAX(message_id), 0) + 1 FROM chat_messages WHERE session_id = ?1";

// How many statements of `sql` the handle's connection holds, and whether
// one of them is mid-run.
struct Held {
  int count = 0;
  bool busy = false;
};
// Goes through transaction() because that hands out the connection itself. A begin statement
// therefore runs just before the walk, and it too must appear once and idle.
Held held(StateDatabase& db, std::string_view sql) {
  Held h;
  db.transaction([&](SQLite::Database& connection) {
    sqlite3* handle = connection.getHandle();
    for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s != nullptr; s = sqlite3_next_stmt(handle, s)) {
      // sqlite3_sql gives the text as it was prepared, with ?1 still in place, so the values bound
      // to it make no difference to the match.
      if (sql != sqlite3_sql(s)) continue;
      ++h.count;
      // Busy means stepped but neither run to its end nor reset, such as a read that stopped at
      // its first row.
      h.busy = h.busy || sqlite3_stmt_busy(s) != 0;
    }
  });
  return h;
}

// Leaves message_id alone, since append_chat_message picks the number and returns it.
ChatMessageRow message(const std::string& session, const std::string& sender, const std::string& content, bool partial) {
  ChatMessageRow m;
  m.session_id = session;
  m.sender = sender;
  m.content = content;
  m.created_at = "2026-03-01T10:00:00Z";
  m.is_partial = partial;
  return m;
}

class KeptStatementsTest : public ::testing::Test {
 protected:
  corvanta::testkit::TempDir dir;
  fs::path path = dir / "state.db";
  // Opens the path built from the directory above, so these three members must keep their order.
  std::shared_ptr<StateDatabase> db = StateDatabase::open(path);

  // What one chat turn does with the database.
  void turn(const std::string& session, int n) {
    db->ensure_chat_session(session);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(db->get_chat_session(session));
    // This key is never written, so the kept read also runs the case that finds no row.
    EXPECT_FALSE(db->get_setting("model_override:" + session));
    db->set_setting("last_turn", std::to_string(n));
    const std::int64_t user = db->append_chat_message(message(session, "user", "question " + std::to_string(n), false));
    // The reply starts as a partial row, directly after the question: turn 1 takes numbers 1 and
    // 2, turn 3 takes 5 and 6. finalize_reply then fills that same row.
    const std::int64_t reply = db->append_chat_message(message(session, "assistant", "", true));
    EXPECT_EQ(reply, user + 1);
    db->finalize_reply(session, reply, "answer " + std::to_string(n), 10, 5);
    // Holds only if n counts this session's turns from 1 without gaps, as each turn adds two rows.
    EXPECT_EQ(db->chat_history_size(session).rows, static_cast<std::uint64_t>(2 * n));
  }
};

TEST_F(KeptStatementsTest, ATurnsStatementsArePreparedOnceAndLeftReset) {
  for (int n = 1; n <= 3; ++n) turn("s1", n);

  const std::vector<std::string_view> statements = {
      "BEGIN IMMEDIATE",
      "COMMIT",
      kReadSetting,
      kWriteSetting,
      kInsertMessage,
      kNextMessageId,
      "SELECT EXISTS(SELECT 1 FROM chat_sessions WHERE id = ?1)",
      "SELECT id, project_path, title, model, system_prompt, total_messages, total_tokens, is_archived, created_at, "
      "updated_at FROM chat_sessions WHERE id = ?1",
      "UPDATE chat_sessions SET total_messages = total_messages + ?2, updated_at = datetime('now') WHERE id = ?1",
      "UPDATE chat_messages SET content = ?1, is_partial = 0 WHERE session_id = ?2 AND message_id = ?3",
      "UPDATE chat_sessions SET total_input_tokens = total_input_tokens + ?1, total_output_tokens = "
      "total_output_tokens + ?2, total_tokens = total_tokens + ?3, request_count = request_count + 1 WHERE id = ?4",
      "SELECT message_count, tokens FROM chat_history_sizes WHERE session_id = ?1",
  };
  for (std::string_view sql : statements) {
    const Held h = held(*db, sql);
    // Statements dropped after use would give 0 here, and ones prepared anew and kept by each turn
    // would give 3.
    EXPECT_EQ(h.count, 1) << sql;
    EXPECT_FALSE(h.busy) << sql;
  }

  // what the kept statements wrote
  const std::vector<ChatMessageRow> rows = db->list_chat_messages("s1", std::nullopt);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[5].message_id, 6);
  EXPECT_EQ(rows[5].content, "answer 3");
  EXPECT_FALSE(rows[5].is_partial);
  const auto totals = db->get_session_token_totals("s1");
  ASSERT_TRUE(totals);
  // Three turns of 10 + 5 tokens.
  EXPECT_EQ(totals->total_tokens, 45);
  EXPECT_EQ(totals->request_count, 3);
  EXPECT_EQ(totals->total_messages, 6);
  EXPECT_EQ(db->get_setting("last_turn"), "3");

  // a read that found its row holds no lock afterwards: another connection
  // takes the whole file at once
  SQLite::Database other = raw(path);
  // With no waiting time, a conflicting lock makes the next statement throw at once instead of
  // being waited out.
  other.exec("PRAGMA busy_timeout = 0");
  other.exec("BEGIN EXCLUSIVE");
  other.exec("UPDATE settings SET value = 'other' WHERE key = 'last_turn'");
  other.exec("COMMIT");
  EXPECT_EQ(db->get_setting("last_turn"), "other");
}

// A step that fails (a trigger refuses the key, a message names no session)
// leaves the kept statement ready: the next use binds and runs afresh.
TEST_F(KeptStatementsTest, AFailedStepLeavesTheStatementReadyForItsNextUse) {
  // A TEMP trigger exists only for the connection that creates it, so it has to be made through
  // the handle and not through raw().
  db->transaction([](SQLite::Database& c) {
    c.exec(
        "CREATE TEMP TRIGGER refuse_key BEFORE INSERT ON settings WHEN NEW.key = 'refused' "
        "BEGIN SELECT RAISE(ABORT, 'key refused'); END");
  });
  db->set_setting("k", "1");
  EXPECT_THROW(db->set_setting("refused", "x"), Error);
  db->set_setting("k", "2");
  EXPECT_EQ(db->get_setting("k"), "2");
  EXPECT_FALSE(db->get_setting("refused"));

  db->ensure_chat_session("s1");
  EXPECT_EQ(db->append_chat_message(message("s1", "user", "one", false)), 1);
  EXPECT_THROW(db->append_chat_message(message("missing", "user", "nowhere", false)), Error);
  // Numbering in s1 goes on at 2: the failed message neither used up a number nor left its session
  // id bound.
  EXPECT_EQ(db->append_chat_message(message("s1", "user", "two", false)), 2);

  for (std::string_view sql : {kWriteSetting, kReadSetting, kInsertMessage, kNextMessageId}) {
    const Held h = held(*db, sql);
    EXPECT_EQ(h.count, 1) << sql;
    EXPECT_FALSE(h.busy) << sql;
  }
  EXPECT_EQ(db->list_chat_messages("s1", std::nullopt).size(), 2u);
  EXPECT_TRUE(db->list_chat_messages("missing", std::nullopt).empty());
}

// Another connection rebuilds the tables with their columns in another
// order: the kept statements read and write the right columns after it.
TEST_F(KeptStatementsTest, KeptStatementsFollowASchemaChange) {
  turn("s1", 1);
  db->set_setting("k", "before");
  {
    SQLite::Database other = raw(path);
    other.exec("PRAGMA foreign_keys = OFF");
    other.exec(
        "BEGIN;"
        "CREATE TABLE settings_new (updated_at TEXT NOT NULL DEFAULT (datetime('now')), value TEXT NOT NULL, "
        "note TEXT, key TEXT PRIMARY KEY);"
        "INSERT INTO settings_new (updated_at, value, key) SELECT updated_at, value, key FROM settings;"
        "DROP TABLE settings;"
        "ALTER TABLE settings_new RENAME TO settings;"
        "COMMIT");
  }
  EXPECT_EQ(db->get_setting("k"), "before");
  db->set_setting("k", "after");
  EXPECT_EQ(db->get_setting("k"), "after");
  // Reads through a fresh connection, so the result does not depend on the kept statements under
  // test.
  SQLite::Database check = raw(path);
  EXPECT_EQ(strings(check, "SELECT value FROM settings WHERE key = 'k'"), std::vector<std::string>{"after"});
  // The note column is new, so a value landing in it would mean that a write went by column
  // position and not by name.
  EXPECT_EQ(strings(check, "SELECT count(*) FROM settings WHERE note IS NOT NULL"), std::vector<std::string>{"0"});

  // The session already had one turn, so this one is number 2 and expects 4 rows.
  turn("s1", 2);
  // SQLite compiles a statement again under the same handle when the schema has changed, so
  // following the change must not add a second copy.
  EXPECT_EQ(held(*db, kReadSetting).count, 1);
  EXPECT_EQ(held(*db, kWriteSetting).count, 1);
}

}  // namespace
}  // namespace corvanta::database
