// What a running bot stores, on a real migrated orchestration database.

#include "sidekick_bots/activity_store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "corvanta/persistence/bot_store.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/row_values.h"
#include "bots_fixture.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::daemon::sidekick_bots {
namespace {

using persistence::UtcTime;

// Dereferences the parse result without a check, so it must be given valid RFC 3339 text; the
// tests pass literals only.
UtcTime at(const char* text) { return *text::parse_rfc3339(text); }

class ActivityStore : public ::testing::Test {
 protected:
  // Declared before db_ because members are initialised in declaration order and the initialiser
  // of db_ reads this path. Destruction runs the other way, so the database closes before its
  // folder goes.
  testkit::TempDir dir_;
  persistence::OrchestrationDb db_ = [this] {
    auto db = persistence::open_orchestration_db({.db_path = dir_.path() / "orchestration.db"});
    persistence::migrate_orchestration_db(db);
    return db;
  }();

  void insert_bot(const std::string& id) { testing::insert_test_bot(db_, testing::test_bot(id, "p-1")); }

  // Joins columns with "|" and rows with a newline, and spells SQL NULL as "NULL". A statement
  // that yields no rows gives "", which also lets a test run an UPDATE through it: the first
  // executeStep carries it out.
  std::string row(const std::string& sql) {
    auto conn = persistence::get_connection(db_);
    SQLite::Statement q(*conn, sql);
    std::string out;
    while (q.executeStep()) {
      if (!out.empty()) out += "\n";
      for (int i = 0; i < q.getColumnCount(); ++i) {
        if (i > 0) out += "|";
        out += q.getColumn(i).isNull() ? "NULL" : q.getColumn(i).getString();
      }
    }
    return out;
  }
};

TEST_F(ActivityStore, CostsTextsAndCountsLandInTheBotsRowAndItsDay) {
  insert_bot("b1");
  // The first two reports fall on 1 March, the second in its last second, and the third at the
  // very start of 2 March, so a day runs from midnight UTC up to but not including the next
  // midnight.
  record_bot_cost(db_, "b1", 0.25, 150, at("2026-03-01T09:30:00Z"));
  record_bot_cost(db_, "b1", 0.5, 220, at("2026-03-01T23:59:59Z"));
  record_bot_cost(db_, "b1", 1.0, 10, at("2026-03-02T00:00:00Z"));
  const auto id = store_bot_text(db_, "b1", "hello", at("2026-03-02T08:00:00.250Z"));
  count_bot_activity(db_, "b1", 2, 1, at("2026-03-02T08:00:01Z"));

  // The totals are 0.25 + 0.5 + 1.0 = 1.75 and 150 + 220 + 10 = 380. updated_at keeps the time of
  // the last cost report and last_active_at that of the stored text; the later activity count
  // moves neither.
  EXPECT_EQ(row("SELECT total_cost_usd, total_tokens_used, updated_at, last_active_at FROM sidekick_bots"),
            "1.75|380|2026-03-02T00:00:00+00:00|2026-03-02T08:00:00.250+00:00");
  const auto stored = persistence::load_bot_config(db_, "b1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_DOUBLE_EQ(stored->total_cost_usd, 1.75);
  EXPECT_EQ(stored->total_tokens_used, 380u);
  EXPECT_EQ(stored->last_active_at, at("2026-03-02T08:00:00.250Z"));
  // The returned id is the message's rowid, and message_type is stored as a JSON string, quotes
  // included.
  EXPECT_EQ(row("SELECT rowid, bot_id, session_id, message_type, content, metadata_json, timestamp FROM "
                "sidekick_messages"),
            std::to_string(id) + "|b1|NULL|\"text_response\"|hello|NULL|2026-03-02T08:00:00.250+00:00");
  // Three calls share the row of 2 March: the cost report gives its 10 tokens and 1.0, the stored
  // text its one message, and the activity count its 2 tool calls and 1 error.
  EXPECT_EQ(row("SELECT period, period_start, tokens_used, cost_usd, tool_calls, messages_sent, errors FROM "
                "sidekick_metrics ORDER BY period_start"),
            "daily|2026-03-01T00:00:00+00:00|370|0.75|0|0|0\n"
            "daily|2026-03-02T00:00:00+00:00|10|1.0|2|1|1");

  // The day counts 2 March alone, the month adds the 0.75 of 1 March; on 1 April both start again
  // from zero.
  const BotSpend spend = bot_spend(db_, "b1", at("2026-03-02T12:00:00Z"));
  EXPECT_DOUBLE_EQ(spend.day_usd, 1.0);
  EXPECT_DOUBLE_EQ(spend.month_usd, 1.75);
  const BotSpend next_month = bot_spend(db_, "b1", at("2026-04-01T00:00:00Z"));
  EXPECT_DOUBLE_EQ(next_month.day_usd, 0.0);
  EXPECT_DOUBLE_EQ(next_month.month_usd, 0.0);
}

// The row's totals mirror the definition's: a cost report writes both from
// one record and gives back the total it wrote, so a row whose columns had
// drifted from its definition is brought back in line.
TEST_F(ActivityStore, ACostReportWritesOneTotalToColumnsAndDefinition) {
  insert_bot("b1");
  // Only the columns drift here; config_json still says zero, so the next report must give 0 + 0.5
  // and not 7.0 + 0.5.
  row("UPDATE sidekick_bots SET total_cost_usd = 7.0, total_tokens_used = 70");
  const double total = record_bot_cost(db_, "b1", 0.5, 10, at("2026-03-01T09:30:00Z"));
  EXPECT_DOUBLE_EQ(total, 0.5);
  EXPECT_EQ(row("SELECT total_cost_usd, total_tokens_used FROM sidekick_bots"), "0.5|10");
  EXPECT_DOUBLE_EQ(persistence::load_bot_config(db_, "b1")->total_cost_usd, 0.5);
}

TEST_F(ActivityStore, AGoneBotStoresNothing) {
  // Turns a call's OrchError into its text. A call that does not throw gives "no error", which
  // then fails the comparison.
  auto text_of = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const persistence::OrchError& e) {
      return e.text();
    }
    return std::string("no error");
  };
  EXPECT_EQ(text_of([&] { record_bot_cost(db_, "gone", 0.5, 10, at("2026-03-01T00:00:00Z")); }),
            "[6001] Bot not found: gone");
  EXPECT_EQ(text_of([&] { store_bot_text(db_, "gone", "hi", at("2026-03-01T00:00:00Z")); }).substr(0, 6), "[5002]");
  // Neither refused call may leave a message or a day's metrics behind.
  EXPECT_EQ(row("SELECT count(*) FROM sidekick_messages"), "0");
  EXPECT_EQ(row("SELECT count(*) FROM sidekick_metrics"), "0");
}

// Cost reports racing status changes (which rewrite the same config_json)
// lose nothing: each takes the database's write lock for its whole
// read-change-save.
TEST_F(ActivityStore, CostReportsRacingStatusChangesKeepExactTotals) {
  insert_bot("b1");
  // Four threads send 50 reports each: 200 × 0.125 = 25.0 and 200 × 3 = 600. As 0.125 is a power
  // of two, every partial sum is exact in a double, so the totals can be compared with EXPECT_EQ.
  constexpr int kReports = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kReports / 4; ++i) record_bot_cost(db_, "b1", 0.125, 3, persistence::utc_now());
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i)
      persistence::update_bot_status(db_, "b1", i % 2 ? bots::BotStatus::Running : bots::BotStatus::Paused);
  });
  for (auto& t : threads) t.join();
  const auto stored = persistence::load_bot_config(db_, "b1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->total_cost_usd, 25.0);
  EXPECT_EQ(stored->total_tokens_used, 600u);
  EXPECT_EQ(row("SELECT total_cost_usd, total_tokens_used FROM sidekick_bots"), "25.0|600");
  // Summed over rows because the reports use the current time, and a run across midnight spreads
  // them over two days.
  EXPECT_EQ(row("SELECT sum(cost_usd), sum(tokens_used) FROM sidekick_metrics"), "25.0|600");
}

}  // namespace
}  // namespace corvanta::daemon::sidekick_bots
