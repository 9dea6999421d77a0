// Settings, token counters, cron runs and many threads on one handle.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/testkit/temp.h"
#include "test_support.h"

namespace corvanta::database {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Exercises the state database through its public calls on a fresh file per test, and uses a
// second connection from raw() to plant rows, triggers or odd values beneath them. The threaded
// tests share one handle, join the threads, then compare what is stored with the total that holds
// only if no update was lost. The members depend on their order: the path is built from the
// directory and the handle opens that path, and on the way out the fixture lets go of the handle
// before the directory goes.
class StateTest : public ::testing::Test {
 protected:
  corvanta::testkit::TempDir dir;
  fs::path path = dir / "state.db";
  std::shared_ptr<StateDatabase> db = StateDatabase::open(path);
};

TEST_F(StateTest, SettingsHoldTextUnchanged) {
  EXPECT_FALSE(db->get_setting("worktree_per_session"));
  db->set_setting("worktree_per_session", "true");
  EXPECT_EQ(db->get_setting("worktree_per_session"), "true");
  // Backdates the stamp so the check below can tell that the next write renewed it. Stamps made by
  // datetime('now') count whole seconds, so two quick writes could otherwise carry the same text.
  raw(path).exec("UPDATE settings SET updated_at = '2000-01-01 00:00:00'");
  db->set_setting("worktree_per_session", "false");
  EXPECT_EQ(db->get_setting("worktree_per_session"), "false");
  SQLite::Database conn = raw(path);
  EXPECT_NE(strings(conn, "SELECT updated_at FROM settings"), std::vector<std::string>{"2000-01-01 00:00:00"});
  db->set_setting("empty", "");
  EXPECT_EQ(db->get_setting("empty"), "");
  // The text must come back byte for byte. A store that parsed and rewrote the JSON could turn the
  // six characters of the escape into one letter, or drop the final newline.
  db->set_setting("pinned_messages:s1", "[1,\"\\u00e9\"]\n");
  EXPECT_EQ(db->get_setting("pinned_messages:s1"), "[1,\"\\u00e9\"]\n");
}

TEST_F(StateTest, ConcurrentJsonUpdatesLoseNothing) {
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop moves on while the thread runs.
    threads.emplace_back([this, i] {
      // The change receives the current value and returns the next one, so read and write form one
      // step. With a separate get and set, two threads could both read [3], write [3,5] and [3,7],
      // and lose a number.
      db->update_setting("chat_folders", [i](const std::optional<std::string>& current) {
        // Whichever thread comes first finds no value and starts the array.
        json::Value list = current ? json::parse(*current).value() : json::Value(json::Array{});
        list.as_array().push_back(json::Value(static_cast<std::uint64_t>(i)));
        return std::optional<std::string>(json::to_string(list));
      });
    });
  }
  for (auto& t : threads) t.join();
  const json::Value stored = json::parse(*db->get_setting("chat_folders")).value();
  // Threads finish in no fixed order, so the numbers 0 to 15 are gathered in a set; 16 distinct
  // entries mean that no append was overwritten.
  std::set<std::uint64_t> seen;
  for (const json::Value& v : stored.as_array()) seen.insert(v.as_u64());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads));

  // returning none leaves the value; a throwing change writes nothing
  EXPECT_EQ(db->update_setting("chat_folders", [](const auto&) { return std::optional<std::string>(); }),
            db->get_setting("chat_folders"));
  // The return type is spelled out because a body that only throws would be deduced as returning
  // void.
  EXPECT_THROW(db->update_setting("chat_folders",
                                  [](const auto&) -> std::optional<std::string> { throw std::logic_error("no"); }),
               std::logic_error);
  EXPECT_EQ(json::parse(*db->get_setting("chat_folders")).value().as_array().size(), static_cast<std::size_t>(kThreads));
  // The key is absent, so the change is handed none and picks "first"; the call returns the value
  // it stored.
  EXPECT_EQ(db->update_setting("new", [](const auto& v) { return std::optional<std::string>(v ? "again" : "first"); }),
            "first");
}

// Several keys in one transaction: concurrent changes of a list and the
// map that points into it lose nothing, and a write refused by the database
// changes neither key and names the key it failed on.
TEST_F(StateTest, SeveralKeysChangeTogetherOrNotAtAll) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      for (int n = 0; n < 10; ++n) {
        // The vector holds the current values in the order of the keys, here v[0] for the list and
        // v[1] for the count. The callback edits it in place and returns true to have it written.
        db->update_settings({"list", "count"}, [&](std::vector<std::optional<std::string>>& v) {
          json::Value list = v[0] ? json::parse(*v[0]).value() : json::Value(json::Array{});
          // Rounds stay below 10, so no two appends share a number: thread 3 in round 7 adds 307.
          list.as_array().push_back(json::Value(static_cast<std::uint64_t>(i * 100 + n)));
          v[0] = json::to_string(list);
          v[1] = std::to_string(v[1] ? std::stoi(*v[1]) + 1 : 1);
          return true;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads of 10 rounds give 80 entries, and the counter must read "80" too, since each round
  // moves both keys.
  EXPECT_EQ(json::parse(*db->get_setting("list")).value().as_array().size(), std::size_t{kThreads * 10});
  EXPECT_EQ(db->get_setting("count"), std::to_string(kThreads * 10));

  // false writes nothing; a key left none is not written
  auto kept = db->update_settings({"count", "none"}, [](auto& v) {
    v[0] = "changed";
    return false;
  });
  // The result shows what is stored, "80" and none, and not the "changed" that the callback left
  // in its vector.
  EXPECT_EQ(kept, (std::vector<std::optional<std::string>>{std::to_string(kThreads * 10), std::nullopt}));
  db->update_settings({"count", "none"}, [](auto&) { return true; });
  EXPECT_FALSE(db->get_setting("none"));
  EXPECT_EQ(db->get_setting("count"), std::to_string(kThreads * 10));

  // A trigger is part of the file's schema, so it also fires for writes made through the other
  // handle.
  raw(path).exec(
      "CREATE TRIGGER refuse_count BEFORE INSERT ON settings WHEN NEW.key = 'count' "
      "BEGIN SELECT RAISE(ABORT, 'count is read-only'); END");
  try {
    // The write of the list is not itself refused, so finding its 80 entries afterwards shows that
    // one refused key holds back the whole set.
    db->update_settings({"list", "count"}, [](auto& v) {
      v[0] = "[]";
      v[1] = "0";
      return true;
    });
    ADD_FAILURE() << "the refused write passed";
  } catch (const SettingWriteError& e) {
    EXPECT_EQ(e.key(), "count");
    EXPECT_NE(std::string(e.what()).find("count is read-only"), std::string::npos) << e.what();
  }
  EXPECT_EQ(json::parse(*db->get_setting("list")).value().as_array().size(), std::size_t{kThreads * 10});
}

TEST_F(StateTest, TokenCountersSumInSixtyFourBits) {
  db->ensure_chat_session("s");
  // Usage adds 100 + 50 = 150 tokens and one request, but leaves the message count at 0: only
  // messages move that.
  db->add_session_token_usage("s", 100, 50);
  auto totals = db->get_session_token_totals("s");
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->total_input_tokens, 100);
  EXPECT_EQ(totals->total_output_tokens, 50);
  EXPECT_EQ(totals->total_tokens, 150);
  EXPECT_EQ(totals->request_count, 1);
  EXPECT_EQ(totals->total_messages, 0);

  db->ensure_chat_session("big");
  // 2147483647 is the largest signed 32-bit number, so a sum kept in 32 bits could not hold the
  // extra token.
  db->add_session_token_usage("big", 2147483647, 1);
  totals = db->get_session_token_totals("big");
  EXPECT_EQ(totals->total_tokens, 2147483648);
  EXPECT_EQ(db->get_chat_session("big")->total_tokens, 2147483648);

  db->add_session_token_usage("unknown", 1, 1);  // no row: nothing changes
  EXPECT_FALSE(db->get_session_token_totals("unknown"));

  // unreadable counters read as zero
  raw(path).exec("UPDATE chat_sessions SET context_window_usage = 3, request_count = 'x' WHERE id = 's'");
  // One unreadable column does not spoil its row: the text in request_count reads as 0 while the
  // total stays 150. The whole number 3 is accepted where a fraction is expected.
  totals = db->get_session_token_totals("s");
  EXPECT_EQ(totals->context_window_usage, 3.0);
  EXPECT_EQ(totals->request_count, 0);
  EXPECT_EQ(totals->total_tokens, 150);
}

TEST_F(StateTest, TokenUsageLogsNewestFirst) {
  db->ensure_chat_session("s");
  EXPECT_TRUE(db->list_token_usage_logs("s").empty());
  // The older row goes in first, so reading in insertion order would fail. The whole-number
  // percentage and the NULLs check how column values are converted.
  raw(path).exec(
      "INSERT INTO token_usage_logs (id, session_id, project_path, request_id, timestamp, input_tokens, "
      "output_tokens, total_tokens, model_name, context_window_size, context_usage_percent) VALUES "
      "('a', 's', NULL, 'r1', '2026-01-01 10:00:00', 1, 2, 3, 'm', 200000, 12), "
      "('b', 's', '/p', 'r2', '2026-01-02 10:00:00', 4, 5, 9, NULL, NULL, 1.5)");
  auto rows = db->list_token_usage_logs("s");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "b");
  EXPECT_EQ(rows[0].project_path, "/p");
  EXPECT_EQ(rows[0].context_usage_percent, 1.5);
  EXPECT_FALSE(rows[0].context_window_size);
  EXPECT_EQ(rows[1].context_usage_percent, 12.0);
  EXPECT_EQ(rows[1].context_window_size, 200000);
  EXPECT_EQ(rows[1].model_name, "m");

  // Here a value past 2147483647 is an error that names its column, where the session totals above
  // accept larger sums.
  raw(path).exec("UPDATE token_usage_logs SET input_tokens = 3000000000 WHERE id = 'a'");
  try {
    db->list_token_usage_logs("s");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "column `input_tokens`: 3000000000 is out of the 32-bit range");
  }
}

TEST_F(StateTest, CronHistoryNewestFirstWithLimits) {
  {
    // The inner scope closes this connection before the handle is queried.
    SQLite::Database conn = raw(path);
    for (int i = 1; i <= 5; ++i) {
      // Run i is created on day i, which makes a5 the newest of bot-a. Only a1 costs a whole 2, so
      // the last check can see an integer read as 2.0.
      conn.exec(
          "INSERT INTO cron_runs (id, bot_id, scheduled_at, status, tokens_used, cost_usd, created_at) "
          "VALUES ('a" +
          std::to_string(i) + "', 'bot-a', 'x', 'ok', " + std::to_string(i) + ", " + (i == 1 ? "2" : "0.25") +
          ", '2026-01-0" + std::to_string(i) + " 00:00:00')");
    }
    // Leaves out status, tokens and start time to show what an unfilled run reads as. Its later
    // date puts it ahead of bot-a's runs when no bot is chosen.
    conn.exec("INSERT INTO cron_runs (id, bot_id, scheduled_at, created_at) VALUES ('b1', 'bot-b', 'x', '2026-02-01')");
  }
  struct Case {
    // None selects the runs of all bots.
    std::optional<std::string> bot;
    // A negative limit returns all matching runs, while zero returns none.
    std::int32_t limit;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"bot-a", 2, {"a5", "a4"}},
      {"bot-a", -1, {"a5", "a4", "a3", "a2", "a1"}},
      {std::nullopt, 2, {"b1", "a5"}},
      {std::nullopt, -1, {"b1", "a5", "a4", "a3", "a2", "a1"}},
      {"bot-z", 50, {}},
      {"bot-a", 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const CronRunRow& r : db->list_cron_runs(c.bot, c.limit)) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << c.bot.value_or("all") << " " << c.limit;
  }
  const auto b = db->list_cron_runs("bot-b", 1).at(0);
  EXPECT_EQ(b.status, "pending");
  EXPECT_EQ(b.tokens_used, 0);
  EXPECT_FALSE(b.started_at);
  EXPECT_EQ(db->list_cron_runs("bot-a", -1).back().cost_usd, 2.0);
}

TEST_F(StateTest, TransactionCommitsOrRollsBackWhole) {
  db->transaction([](SQLite::Database& c) {
    c.exec("INSERT INTO settings (key, value) VALUES ('a', '1')");
    c.exec("INSERT INTO settings (key, value) VALUES ('b', '2')");
  });
  EXPECT_EQ(db->get_setting("b"), "2");
  // The first insert succeeds before the second is refused, so the absence of 'c' shows that
  // finished statements are undone as well.
  EXPECT_THROW(db->transaction([](SQLite::Database& c) {
    c.exec("INSERT INTO settings (key, value) VALUES ('c', '3')");
    c.exec("INSERT INTO settings (key, value) VALUES (NULL, NULL)");
  }),
               Error);
  EXPECT_FALSE(db->get_setting("c"));
  // An exception of the caller's own also rolls back, and arrives with its own type instead of as
  // an Error.
  EXPECT_THROW(db->transaction([](SQLite::Database& c) {
    c.exec("INSERT INTO settings (key, value) VALUES ('d', '4')");
    throw std::runtime_error("caller gave up");
  }),
               std::runtime_error);
  EXPECT_FALSE(db->get_setting("d"));
  db->set_setting("after", "fine");  // the lock was released every time
  EXPECT_EQ(db->get_setting("after"), "fine");
}

// Every operation from many threads at once on one handle; run under
// ThreadSanitizer this shows whether the handle's lock covers them all.
TEST_F(StateTest, ThirtyTwoThreadsShareOneHandle) {
  constexpr int kThreads = 32;
  constexpr int kMessages = 3;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::string id = "thread-" + std::to_string(t);
      db->ensure_chat_session(id);
      for (int n = 1; n <= kMessages; ++n) {
        ChatMessageRow m;
        m.session_id = id;
        m.message_id = n;
        m.sender = n % 2 ? "user" : "assistant";
        m.content = "shared words from " + id;
        m.created_at = "2026-01-01";
        db->insert_chat_message(m);
        db->add_session_token_usage(id, n, n);
        db->search_chat_messages("shared", std::nullopt, 5);
        // The one key that all the threads change; their other writes stay in their own sessions.
        // 32 threads of 3 rounds must bring it to 96.
        db->update_setting("counter", [](const std::optional<std::string>& v) {
          return std::optional<std::string>(std::to_string(v ? std::stoi(*v) + 1 : 1));
        });
      }
      // The cut includes the given number: from 3 on, messages 1 and 2 remain, hence kMessages - 1
      // below.
      db->truncate_chat_messages_from(id, kMessages);
      db->list_chat_messages(id);
      db->get_session_token_totals(id);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(db->get_setting("counter"), std::to_string(kThreads * kMessages));
  for (int t = 0; t < kThreads; ++t) {
    const std::string id = "thread-" + std::to_string(t);
    EXPECT_EQ(db->get_chat_session(id)->total_messages, kMessages - 1);
    // (1+1) + (2+2) + (3+3) = 12: removing the third message does not take back its tokens.
    EXPECT_EQ(db->get_session_token_totals(id)->total_tokens, 12);
  }
  // 32 threads with 2 messages left give 64 hits, well under the limit of 1000, so removed
  // messages must be gone from the search too.
  EXPECT_EQ(db->search_chat_messages("shared", std::nullopt, 1000).size(),
            static_cast<std::size_t>(kThreads * (kMessages - 1)));
}

}  // namespace
}  // namespace corvanta::database
