// Chat sessions, messages and the chat search on a real state.db.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvanta/database/state_database.h"
#include "corvanta/redaction/secret_values.h"
#include "corvanta/testkit/temp.h"
#include "test_support.h"

namespace corvanta::database {
namespace {

using namespace testing;
namespace fs = std::filesystem;

ChatMessageRow message(const std::string& session, std::int64_t number, const std::string& sender,
                       const std::string& content) {
  ChatMessageRow m;
  m.session_id = session;
  m.message_id = number;
  m.sender = sender;
  m.content = content;
  m.created_at = "2026-03-01T10:00:0" + std::to_string(number % 10) + "Z";
  return m;
}

ChatSessionRow session_row(const std::string& id, std::optional<std::string> project, bool archived) {
  ChatSessionRow s;
  s.id = id;
  s.project_path = std::move(project);
  s.title = "Chat " + id;
  s.model = "m";
  s.is_archived = archived;
  s.created_at = "2026-03-01 10:00:00";
  s.updated_at = "2026-03-01 10:00:00";
  return s;
}

std::vector<std::int64_t> numbers(const std::vector<ChatMessageRow>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.message_id);
  return out;
}

std::vector<std::string> hit_ids(const std::vector<ChatSearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.session_id + "#" + h.message_id);
  std::sort(out.begin(), out.end());
  return out;
}

class ChatTest : public ::testing::Test {
 protected:
  corvanta::testkit::TempDir dir;
  fs::path path = dir / "state.db";
  std::shared_ptr<StateDatabase> db = StateDatabase::open(path);
};

TEST_F(ChatTest, SessionLifeFromFirstMessageToDeletion) {
  const std::string id = "abcdef0123456789";
  db->ensure_chat_session(id);
  auto s = db->get_chat_session(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "Session abcdef01");
  EXPECT_EQ(s->model, "claude-sonnet-4");
  EXPECT_EQ(s->total_messages, 0);
  EXPECT_FALSE(s->project_path);
  db->set_chat_session_title(id, "Lighthouse questions");
  db->ensure_chat_session(id);  // exists: unchanged
  EXPECT_EQ(db->get_chat_session(id)->title, "Lighthouse questions");

  // eight messages, appended out of order; the last one still streaming
  for (std::int64_t n : {2, 1, 3, 4, 6, 5, 7, 8}) {
    ChatMessageRow m = message(id, n, n % 2 == 1 ? "user" : "assistant", "message number " + std::to_string(n));
    m.is_partial = n == 8;
    m.thinking = n == 2 ? std::optional<std::string>("pondering") : std::nullopt;
    db->insert_chat_message(m);
  }
  auto rows = db->list_chat_messages(id);
  EXPECT_EQ(numbers(rows), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(rows[1].thinking, "pondering");
  EXPECT_FALSE(rows[0].thinking);
  EXPECT_TRUE(rows[7].is_partial);
  EXPECT_EQ(db->get_chat_session(id)->total_messages, 8);

  struct Step {
    std::string what;
    std::function<void()> call;
    std::vector<std::int64_t> messages_after;
    std::int64_t total_after;
  };
  const std::vector<Step> steps = {
      {"edit a user message: re-indexed",
       [&] {
         EXPECT_TRUE(db->update_user_message_content(id, 1, "where does the quokka live"));
         EXPECT_EQ(hit_ids(db->search_chat_messages("quokka", std::nullopt, 20)), std::vector<std::string>{id + "#1"});
         EXPECT_TRUE(db->search_chat_messages("\"number 1\"", std::nullopt, 20).empty());
       },
       {1, 2, 3, 4, 5, 6, 7, 8},
       8},
      {"edit an assistant message: refused",
       [&] {
         EXPECT_FALSE(db->update_user_message_content(id, 2, "changed"));
         EXPECT_EQ(db->list_chat_messages(id)[1].content, "message number 2");
       },
       {1, 2, 3, 4, 5, 6, 7, 8},
       8},
      {"finalise the streamed message",
       [&] {
         db->finalize_partial_message(id, 8, "the final answer");
         const auto last = db->list_chat_messages(id).back();
         EXPECT_FALSE(last.is_partial);
         EXPECT_EQ(last.content, "the final answer");
         db->finalize_partial_message(id, 99, "nobody");  // no such message: no error
       },
       {1, 2, 3, 4, 5, 6, 7, 8},
       8},
      {"truncate from 5", [&] { EXPECT_EQ(db->truncate_chat_messages_from(id, 5), 4); }, {1, 2, 3, 4}, 4},
      {"delete one message",
       [&] {
         EXPECT_TRUE(db->delete_chat_message(id, 4));
         EXPECT_FALSE(db->delete_chat_message(id, 4));
       },
       {1, 2, 3},
       3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.call();
    EXPECT_EQ(numbers(db->list_chat_messages(id)), step.messages_after);
    EXPECT_EQ(db->get_chat_session(id)->total_messages, step.total_after);
  }

  // deleting the session takes its messages, their index entries and its usage rows
  raw(path).exec("INSERT INTO token_usage_logs (id, session_id, request_id) VALUES ('u1', '" + id + "', 'r1')");
  ASSERT_EQ(db->list_token_usage_logs(id).size(), 1u);
  db->delete_chat_session(id);
  EXPECT_FALSE(db->get_chat_session(id));
  EXPECT_TRUE(db->list_chat_messages(id).empty());
  EXPECT_TRUE(db->search_chat_messages("quokka", std::nullopt, 20).empty());
  EXPECT_TRUE(db->list_token_usage_logs(id).empty());
  SQLite::Database conn = raw(path);
  EXPECT_EQ(strings(conn, "SELECT count(*) FROM chat_messages_fts"), std::vector<std::string>{"0"});
  db->delete_chat_session("never-existed");
}

TEST_F(ChatTest, EnsuredTitlesCutAtCharacterBoundaries) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "Session abc"},
      {"abcdefgh", "Session abcdefgh"},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80xyz", "Session a\xC3\xA9\xE2\x82\xAC"},  // a é € cut before 😀
  };
  for (const auto& [id, title] : cases) {
    db->ensure_chat_session(id);
    EXPECT_EQ(db->get_chat_session(id)->title, title);
  }
}

TEST_F(ChatTest, InsertingSessionsAndMessagesFailsCleanly) {
  db->insert_chat_session(session_row("s", "/p", false));
  EXPECT_THROW(db->insert_chat_session(session_row("s", "/p", false)), Error);
  // a message of an unknown session is refused and counts nowhere
  try {
    db->insert_chat_message(message("ghost", 1, "user", "boo"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
  }
  EXPECT_TRUE(db->list_chat_messages("ghost").empty());
  auto row = db->get_chat_session("s");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->project_path, "/p");
  EXPECT_EQ(row->created_at, "2026-03-01 10:00:00");
  EXPECT_EQ(row->title, "Chat s");

  // a value that breaks a reading rule fails the call and names the column
  raw(path).exec("UPDATE chat_sessions SET title = x'00' WHERE id = 's'");
  try {
    db->get_chat_session("s");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "column `title`: BLOB where text is required");
  }
  // counters past 32 bits read whole
  raw(path).exec("UPDATE chat_sessions SET title = 't', total_messages = 5000000000, total_tokens = 6000000000");
  EXPECT_EQ(db->get_chat_session("s")->total_messages, 5000000000);
  EXPECT_EQ(db->get_chat_session("s")->total_tokens, 6000000000);
}

// A session stored in batches: between batches the handle is free (the
// batch source itself calls it, which would deadlock under the lock) and
// the session is hidden; the end shows it counted, with no mark left.
TEST_F(ChatTest, BatchedSessionIsHiddenUntilCompleteAndTheHandleFreeBetweenBatches) {
  const ChatSessionRow s = session_row("imp", "/p", false);
  int batches = 0;
  std::vector<bool> listed_between;
  db->insert_chat_session_in_batches(s, [&] {
    std::vector<ChatMessageRow> batch;
    if (batches == 3) return batch;
    ++batches;
    db->set_setting("served:" + std::to_string(batches), "yes");
    listed_between.push_back(!db->list_chat_sessions().empty());
    EXPECT_EQ(db->search_chat_messages("part", std::nullopt, 10).size(), 0u);
    for (int i = 1; i <= 2; ++i) batch.push_back(message("imp", (batches - 1) * 2 + i, "user", "part of it"));
    return batch;
  });
  EXPECT_EQ(listed_between, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(db->get_setting("served:3"), "yes");
  EXPECT_EQ(numbers(db->list_chat_messages("imp")), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  const auto row = db->get_chat_session("imp");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->total_messages, 6);
  EXPECT_FALSE(row->is_archived);
  EXPECT_EQ(db->list_chat_sessions().size(), 1u);
  EXPECT_EQ(db->search_chat_messages("part", std::nullopt, 10).size(), 6u);
  EXPECT_FALSE(db->get_setting("chat_import_incomplete:imp"));
  EXPECT_EQ(db->remove_incomplete_chat_imports(), 0u);
}

// A failure in any batch, or in the source, removes what went in before.
TEST_F(ChatTest, BatchedSessionIsAllOrNothing) {
  const ChatSessionRow s = session_row("imp", "/p", false);
  int batches = 0;
  auto source = [&](int fail_at) {
    return [&, fail_at] {
      std::vector<ChatMessageRow> batch;
      ++batches;
      if (batches == fail_at) throw std::runtime_error("source gave up");
      if (batches > 4) return batch;
      // batch 3 repeats a key of batch 2 when asked to fail in the database
      const int first = fail_at == 0 && batches == 3 ? 3 : batches * 2 - 1;
      for (int i = 0; i < 2; ++i) batch.push_back(message("imp", first + i, "user", "x"));
      return batch;
    };
  };
  raw(path).exec("CREATE UNIQUE INDEX one_key ON chat_messages(session_id, message_id)");
  for (int fail_at : {0, 4}) {
    batches = 0;
    EXPECT_ANY_THROW(db->insert_chat_session_in_batches(s, source(fail_at))) << fail_at;
    EXPECT_FALSE(db->get_chat_session("imp")) << fail_at;
    EXPECT_TRUE(db->list_chat_messages("imp").empty()) << fail_at;
    EXPECT_FALSE(db->get_setting("chat_import_incomplete:imp")) << fail_at;
  }
  // what a crash leaves (the row, some messages, the mark) goes whole
  db->insert_chat_session(session_row("cut", "/p", true));
  db->insert_chat_message(message("cut", 1, "user", "x"));
  db->set_setting("chat_import_incomplete:cut", "1");
  db->insert_chat_session(session_row("kept", "/p", false));
  EXPECT_EQ(db->remove_incomplete_chat_imports(), 1u);
  EXPECT_FALSE(db->get_chat_session("cut"));
  EXPECT_TRUE(db->list_chat_messages("cut").empty());
  EXPECT_FALSE(db->get_setting("chat_import_incomplete:cut"));
  EXPECT_TRUE(db->get_chat_session("kept"));
}

TEST_F(ChatTest, SearchMatchesWordsAsPhrasesWithinProjectsAndUnarchivedSessions) {
  db->insert_chat_session(session_row("p1", "/proj", false));
  db->insert_chat_session(session_row("p2", "/other", false));
  db->insert_chat_session(session_row("old", "/proj", true));
  db->ensure_chat_session("none");
  db->insert_chat_message(message("p1", 1, "user", "alpha and beta together"));
  db->insert_chat_message(message("p1", 42, "assistant", "only alpha here"));
  db->insert_chat_message(message("p2", 1, "user", "beta then alpha"));
  db->insert_chat_message(message("old", 1, "user", "alpha beta archived"));
  db->insert_chat_message(message("none", 1, "user", "she said \"hi\" to alpha"));
  db->insert_chat_message(message("none", 2, "user", "100% sure_thing"));

  struct Case {
    std::string query;
    std::optional<std::string> project;
    std::vector<std::string> hits;
  };
  const std::vector<Case> cases = {
      {"alpha beta", std::nullopt, {"p1#1", "p2#1"}},
      {"beta   alpha", std::nullopt, {"p1#1", "p2#1"}},
      {"alpha beta", "/proj", {"p1#1"}},
      {"alpha", "/proj", {"p1#1", "p1#42"}},
      {"\"hi\"", std::nullopt, {"none#1"}},
      {"said \"hi", std::nullopt, {"none#1"}},
      {"AND OR NOT NEAR(", std::nullopt, {}},
      {"alph*", std::nullopt, {}},  // no prefix operator: the star is text
      {"%", std::nullopt, {}},
      {"_", std::nullopt, {}},
      {"   ", std::nullopt, {}},
      {"", std::nullopt, {}},
      {"\t\xE3\x80\x80", std::nullopt, {}},  // tab and ideographic space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> expected;
    for (const std::string& h : c.hits) expected.push_back(h);
    EXPECT_EQ(hit_ids(db->search_chat_messages(c.query, c.project, 20)), expected);
  }
  auto hit = db->search_chat_messages("alpha", "/proj", 1);
  ASSERT_EQ(hit.size(), 1u);
  auto only = db->search_chat_messages("only", std::nullopt, 20);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].message_id, "42");
  EXPECT_EQ(only[0].snippet, "<mark>only</mark> alpha here");
  EXPECT_EQ(only[0].sender, "assistant");
  EXPECT_EQ(only[0].session_title, "Chat p1");
  EXPECT_EQ(only[0].created_at, "2026-03-01T10:00:02Z");
}

// Without the full-text table the search falls back to a substring match in
// which the query's characters are literal.
TEST_F(ChatTest, SubstringFallbackTakesWildcardsLiterallyAndCutsSnippetsAtCharacters) {
  db->ensure_chat_session("s");
  const std::string long_text = std::string(100, 'a') + "NEEDLE" + std::string(94, 'b');
  // 40 bytes before the match fall inside the é, 40 after it inside the €
  const std::string multi =
      "x\xC3\xA9" + std::string(39, 'z') + "Needle" + std::string(39, 'y') + "\xE2\x82\xAC" + std::string(10, 'w');
  db->insert_chat_message(message("s", 1, "user", "100% sure"));
  db->insert_chat_message(message("s", 2, "user", "snake_case and 100 percent"));
  db->insert_chat_message(message("s", 3, "user", long_text));
  db->insert_chat_message(message("s", 4, "user", multi));
  db->insert_chat_message(message("s", 5, "user", "back\\slash"));
  {
    SQLite::Database conn = raw(path);
    conn.exec("DROP TRIGGER chat_messages_fts_ai");
    conn.exec("DROP TRIGGER chat_messages_fts_ad");
    conn.exec("DROP TRIGGER chat_messages_fts_au");
    conn.exec("DROP TABLE chat_messages_fts");
  }
  db = StateDatabase::open(path);  // a connection that has never seen the table
  struct Case {
    std::string query;
    std::vector<std::string> hits;
  };
  const std::vector<Case> cases = {
      {"%", {"s#1"}}, {"_", {"s#2"}}, {"0%", {"s#1"}}, {"\\", {"s#5"}}, {"needle", {"s#3", "s#4"}}, {"qqq", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(hit_ids(db->search_chat_messages(c.query, std::nullopt, 20)), c.hits);
  }
  for (const ChatSearchResult& r : db->search_chat_messages("needle", std::nullopt, 20)) {
    if (r.message_id == "3") {
      EXPECT_EQ(r.snippet, "..." + std::string(40, 'a') + "NEEDLE" + std::string(40, 'b') + "...");
    } else {
      // both ends move inwards to the nearest character boundary
      EXPECT_EQ(r.snippet, "..." + std::string(39, 'z') + "Needle" + std::string(39, 'y') + "...");
    }
  }
}

// A key freed by a delete is never given again while a later key is in
// use: the next key follows the largest, so saves never hit a kept row.
TEST(StateDatabaseChat, AppendedMessagesTakeTheKeyAfterTheLargest) {
  corvanta::testkit::TempDir dir;
  auto db = StateDatabase::open(dir / "state.db");
  db->ensure_chat_session("s");
  std::vector<std::int64_t> given;
  for (int i = 0; i < 3; ++i)
    given.push_back(db->append_chat_message(message("s", 0, "user", "m" + std::to_string(i))));
  EXPECT_EQ(given, (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_TRUE(db->delete_chat_message("s", 2));
  EXPECT_EQ(db->append_chat_message(message("s", 0, "assistant", "after")), 4);
  std::vector<std::string> rows;
  for (const auto& m : db->list_chat_messages("s")) rows.push_back(std::to_string(m.message_id) + " " + m.content);
  EXPECT_EQ(rows, (std::vector<std::string>{"1 m0", "3 m2", "4 after"}));
  EXPECT_EQ(db->get_chat_session("s")->total_messages, 3);
  db->ensure_chat_session("t");
  EXPECT_EQ(db->append_chat_message(message("t", 0, "user", "other session")), 1);
}

}  // namespace
}  // namespace corvanta::database

namespace corvanta::database {
namespace {

// A user's message and the reply row its turn streams into are stored in
// one transaction: both keys follow the largest, and a row that cannot be
// stored keeps the other out too.
TEST(StateDatabaseChat, MessagesAppendedTogetherAreStoredAllOrNothing) {
  corvanta::testkit::TempDir dir;
  auto db = StateDatabase::open(dir / "state.db");
  db->ensure_chat_session("s");
  db->append_chat_message(message("s", 0, "user", "first"));
  std::vector<ChatMessageRow> pair{message("s", 0, "user", "ask"), message("s", 0, "assistant", "")};
  pair[1].is_partial = true;
  EXPECT_EQ(db->append_chat_messages(pair), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(numbers(db->list_chat_messages("s")), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(db->list_chat_messages("s").back().is_partial);
  EXPECT_EQ(db->get_chat_session("s")->total_messages, 3);

  // the second row's session has no row: the foreign key refuses it, and
  // the first is not kept either
  std::vector<ChatMessageRow> broken{message("s", 0, "user", "kept?"), message("no-such-session", 0, "assistant", "")};
  EXPECT_THROW(db->append_chat_messages(broken), Error);
  EXPECT_EQ(numbers(db->list_chat_messages("s")), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(db->get_chat_session("s")->total_messages, 3);
  EXPECT_TRUE(db->append_chat_messages({}).empty());

  // the accepted reply and its counts
  db->finalize_reply("s", 3, "the answer", 7, 11);
  const auto rows = db->list_chat_messages("s");
  EXPECT_EQ(rows.back().content, "the answer");
  EXPECT_FALSE(rows.back().is_partial);
  const auto totals = db->get_session_token_totals("s");
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->total_input_tokens, 7);
  EXPECT_EQ(totals->total_output_tokens, 11);
  EXPECT_EQ(totals->total_tokens, 18);
  EXPECT_EQ(totals->request_count, 1);
}

// The history's size is counted in bytes, as the rows read out would be:
// "é" is two bytes, a token four, each text rounded up on its own.
TEST(StateDatabaseChat, HistorySizeCountsBytesOfEachText) {
  corvanta::testkit::TempDir dir;
  auto db = StateDatabase::open(dir / "state.db");
  db->ensure_chat_session("s");
  EXPECT_EQ(db->chat_history_size("s").rows, 0u);
  EXPECT_EQ(db->chat_history_size("s").tokens, 0u);
  db->append_chat_message(message("s", 0, "user", "\xC3\xA9\xC3\xA9\xC3\xA9"));  // 6 bytes: 2 tokens, "user" 1
  db->append_chat_message(message("s", 0, "assistant", ""));                     // "assistant" 9 bytes: 3 tokens
  db->append_chat_message(message("s", 0, "user", "abcd"));                      // 1 + 1
  db->ensure_chat_session("t");
  db->append_chat_message(message("t", 0, "user", "not counted"));
  const ChatHistorySize size = db->chat_history_size("s");
  EXPECT_EQ(size.rows, 3u);
  EXPECT_EQ(size.tokens, 3u + 3u + 2u);
}

// The size is kept as messages change rather than summed on each turn: it
// stays what a count over the session's rows gives, whichever way the rows
// change, through the handle or by a statement of another connection.
TEST(StateDatabaseChat, HistorySizeFollowsEveryChangeOfTheMessages) {
  corvanta::testkit::TempDir dir;
  const fs::path path = dir / "state.db";
  auto db = StateDatabase::open(path);
  db->ensure_chat_session("s");
  db->ensure_chat_session("t");
  SQLite::Database conn = raw(path);
  auto counted = [&](const std::string& session) {
    SQLite::Statement q(conn,
                        "SELECT COUNT(*), COALESCE(SUM((length(CAST(sender AS BLOB)) + 3) / 4 + "
                        "(length(CAST(content AS BLOB)) + 3) / 4), 0) FROM chat_messages WHERE session_id = ?1");
    q.bind(1, session);
    q.executeStep();
    return std::pair<std::uint64_t, std::uint64_t>(q.getColumn(0).getInt64(), q.getColumn(1).getInt64());
  };
  std::int64_t partial = 0;
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"appended",
       [&] {
         db->append_chat_messages(
             std::vector{message("s", 0, "user", "hello \xC3\xA9"), message("s", 0, "assistant", "hi")});
       }},
      {"a partial reply", [&] { partial = db->append_chat_message(message("s", 0, "assistant", "")); }},
      {"the partial grown by another connection",
       [&] {
         conn.exec("UPDATE chat_messages SET content = 'a longer partial text' WHERE message_id = " +
                   std::to_string(partial));
       }},
      {"finalized", [&] { db->finalize_reply("s", partial, std::string(1000, 'x'), 3, 4); }},
      {"the user's text edited", [&] { db->update_user_message_content("s", 1, "hello again, edited"); }},
      {"one deleted", [&] { db->delete_chat_message("s", 2); }},
      {"a message of another session", [&] { db->append_chat_message(message("t", 0, "user", "elsewhere")); }},
      {"moved to another session",
       [&] { conn.exec("UPDATE chat_messages SET session_id = 't' WHERE session_id = 's' AND message_id = 3"); }},
      {"the last ones deleted", [&] { db->delete_last_chat_messages("t", 1); }},
      {"more appended then cut",
       [&] {
         for (int i = 0; i < 5; ++i) db->append_chat_message(message("s", 0, "user", std::string(i * 7, 'y')));
         db->truncate_chat_messages_from("s", 6);
       }},
      {"partials closed",
       [&] {
         db->append_chat_message(message("s", 0, "assistant", "cut off"));
         db->close_partial_messages("interrupted", "2026-03-01T10:00:00Z");
       }},
  };
  for (const auto& [what, change] : changes) {
    change();
    for (const std::string session : {"s", "t"}) {
      const ChatHistorySize size = db->chat_history_size(session);
      const auto [rows, tokens] = counted(session);
      EXPECT_EQ(size.rows, rows) << what << " in " << session;
      EXPECT_EQ(size.tokens, tokens) << what << " in " << session;
    }
  }
  EXPECT_GT(db->chat_history_size("s").rows, 0u);

  // a deleted session leaves no size behind; a session never written has none
  db->delete_chat_session("s");
  EXPECT_EQ(db->chat_history_size("s").rows, 0u);
  EXPECT_EQ(db->chat_history_size("s").tokens, 0u);
  EXPECT_TRUE(strings(conn, "SELECT session_id FROM chat_history_sizes WHERE session_id = 's'").empty());
  EXPECT_EQ(db->chat_history_size("never").rows, 0u);
}

}  // namespace
}  // namespace corvanta::database

namespace corvanta::database {
namespace {

// Every way a text reaches chat_sessions, chat_messages or cron_runs keeps
// it without the process's secret values, in the row and in the file's
// bytes (the write-ahead log included); other texts stay as given.
TEST_F(ChatTest, EveryKeptTextLeavesTheProcesssSecretValuesOut) {
  const std::string key = "sk-ant-api03-Zq4Kept8Nowhere2Xy";
  redaction::set_secret_values({key});
  struct Cleared {
    ~Cleared() { redaction::set_secret_values({}); }
  } cleared;
  const std::string said = "invalid x-api-key: " + key;
  const std::string kept = "invalid x-api-key: [REDACTED]";

  ChatSessionRow session = session_row("s", std::nullopt, false);
  session.title = said;
  session.system_prompt = said;
  ChatMessageRow first = message("s", 1, "user", said);
  first.thinking = said;
  first.sender_name = said;
  first.tool_calls_json = R"([{"result":")" + said + R"("}])";
  db->insert_chat_session_with_messages(session, {first});
  db->insert_chat_message(message("s", 2, "system", said));
  const std::int64_t third = db->append_chat_message(message("s", 0, "user", "plain"));
  EXPECT_TRUE(db->update_user_message_content("s", third, said));
  ChatMessageRow reply = message("s", 0, "assistant", "");
  reply.is_partial = true;
  const std::int64_t fourth = db->append_chat_messages(std::vector<ChatMessageRow>{reply}).front();
  db->finalize_reply("s", fourth, said, 1, 1);
  db->set_chat_message_tool_calls("s", fourth, R"([{"text_before":")" + said + R"("}])");
  reply.is_partial = true;
  db->append_chat_message(reply);
  EXPECT_EQ(db->close_partial_messages(said, "2026-03-01T10:00:00Z"), 1u);
  ChatSessionRow imported = session_row("i", std::nullopt, false);
  bool given = false;
  db->insert_chat_session_in_batches(imported, [&] {
    std::vector<ChatMessageRow> batch;
    if (!given) batch.push_back(message("i", 1, "user", said));
    given = true;
    return batch;
  });
  db->set_chat_session_title("i", said);
  db->insert_cron_run("r", "b", "2026-03-01T10:00:00Z");
  db->mark_cron_run_completed("r", "2026-03-01T10:00:01Z", said);

  for (const char* id : {"s", "i"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(db->get_chat_session(id)->title, kept);
    for (const ChatMessageRow& row : db->list_chat_messages(id)) {
      SCOPED_TRACE(row.message_id);
      EXPECT_EQ(row.content.find(key), std::string::npos) << row.content;
      EXPECT_EQ(row.tool_calls_json.find(key), std::string::npos) << row.tool_calls_json;
      EXPECT_NE(row.thinking.value_or(kept), said);
      EXPECT_NE(row.sender_name.value_or(kept), said);
    }
  }
  EXPECT_EQ(db->get_chat_session("s")->system_prompt, kept);
  const ChatMessageRow kept_first = db->list_chat_messages("s").at(0);
  EXPECT_EQ(kept_first.content, kept);
  EXPECT_EQ(kept_first.thinking, kept);
  EXPECT_EQ(kept_first.sender_name, kept);
  EXPECT_EQ(db->list_cron_runs(std::nullopt, -1).at(0).output_summary, kept);
  // the search finds the kept text
  EXPECT_FALSE(db->search_chat_messages("REDACTED", std::nullopt, 20).empty());
  for (const fs::path& file : {path, fs::path(path.string() + "-wal")}) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(key), std::string::npos) << file;
  }
}

}  // namespace
}  // namespace corvanta::database
