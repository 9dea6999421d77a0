// The budget enforcer: checks, usage levels, the setters, daily reset,
// roll-over by the clock, the stored form and restores, and counters under
// concurrent recording.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <cmath>
#include <thread>
#include <vector>

#include "costs/budget_enforcer.h"
#include "costs/startup.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/database/state_database.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::daemon::costs {
namespace {
using namespace std::chrono_literals;

// 2026-12-15T10:00:00Z
constexpr std::int64_t kNow = 1'797'328'800;
constexpr double kMax = std::numeric_limits<double>::max();

std::shared_ptr<runtime::ManualClock> clock_at(std::int64_t secs) {
  return std::make_shared<runtime::ManualClock>(runtime::Clock::WallTime{std::chrono::seconds(secs)});
}

TEST(BudgetEnforcer, ChecksWithoutARecordAllowEverything) {
  BudgetEnforcer enforcer(clock_at(kNow));
  const BudgetCheckOutcome out = enforcer.check_budget("default", 1e9);
  EXPECT_TRUE(out.allowed);
  EXPECT_FALSE(out.reason);
  EXPECT_EQ(out.remaining_daily_usd, kMax);
  EXPECT_EQ(out.remaining_monthly_usd, kMax);
  EXPECT_FALSE(out.remaining_daily_tokens);
  EXPECT_EQ(enforcer.record_usage("default", 1.0, 10), UsageAlertLevel::None);
  EXPECT_FALSE(enforcer.get_budget_status("default"));
}

TEST(BudgetEnforcer, CheckTable) {
  struct Case {
    std::string name;
    std::optional<double> daily_usd;
    std::optional<std::uint64_t> daily_tokens, monthly_tokens;
    bool hard_cap;
    double spent;
    std::uint64_t used_tokens;
    double estimate;
    std::uint64_t estimate_tokens;
    bool allowed;
    std::optional<std::string_view> reason;
    double remaining_daily;
    std::optional<std::uint64_t> remaining_daily_tokens;
  };
  const Case cases[] = {
      {"at the cap, nothing more", 3.0, {}, {}, true, 3.0, 0, 0.0, 0, true, {}, 0.0, {}},
      {"a cent over the cap", 3.0, {}, {}, true, 3.0, 0, 0.01, 0, false, kSpendingLimitReached, 0.0, {}},
      {"over the cap, soft", 3.0, {}, {}, false, 5.0, 0, 0.0, 0, true, kCloseToBudget, 0.0, {}},
      {"both over, hard: the token text", 1.0, 100, {}, true, 2.0, 0, 0.0, 101, false, kTokenBudgetExceeded, 0.0, 100},
      {"tokens beyond the cap, no estimate", {}, 100, {}, true, 0.0, 150, 0.0, 0, true, {}, kMax, 0},
      {"smaller room counts", {}, 100, 40, true, 0.0, 0, 0.0, 50, false, kTokenBudgetExceeded, kMax, 100},
      {"estimate equal to the room", {}, 100, 40, true, 0.0, 0, 0.0, 40, true, {}, kMax, 100},
      {"only a monthly token cap", {}, {}, 40, true, 0.0, 0, 0.0, 41, false, kTokenBudgetExceeded, kMax, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BudgetEnforcer enforcer(clock_at(kNow));
    enforcer.set_cost_limits("u", c.daily_usd, std::nullopt, c.hard_cap);
    enforcer.set_token_limits("u", c.daily_tokens, c.monthly_tokens, c.hard_cap);
    enforcer.record_usage("u", c.spent, c.used_tokens);
    const BudgetCheckOutcome out = enforcer.check_budget_with_tokens("u", c.estimate, c.estimate_tokens);
    EXPECT_EQ(out.allowed, c.allowed);
    EXPECT_EQ(out.reason, c.reason ? std::optional<std::string>(std::string(*c.reason)) : std::nullopt);
    EXPECT_EQ(out.remaining_daily_usd, c.remaining_daily);
    EXPECT_EQ(out.remaining_daily_tokens, c.remaining_daily_tokens);
    EXPECT_EQ(out.remaining_monthly_usd, kMax);
  }
}

TEST(BudgetEnforcer, ReservedAmountsHoldBackOtherReservationsButAreNotSpent) {
  BudgetEnforcer enforcer(clock_at(kNow));
  enforcer.set_cost_limits("default", 3.0, 10.0, true);
  enforcer.set_token_limits("default", 100, std::nullopt, true);
  // a chat turn under way holds $2.50 and 80 tokens
  ASSERT_TRUE(enforcer.reserve_budget("default", 2.5, 80).reserved);

  // a check weighs what was spent: nothing yet
  const BudgetCheckOutcome check = enforcer.check_budget_with_tokens("default", 1.0, 50);
  EXPECT_TRUE(check.allowed);
  EXPECT_FALSE(check.reason);
  EXPECT_EQ(check.remaining_daily_usd, 3.0);
  EXPECT_EQ(check.remaining_monthly_usd, 10.0);
  EXPECT_EQ(check.remaining_daily_tokens, 100u);
  EXPECT_TRUE(enforcer.check_budget("default", 3.0).allowed);

  // a second reservation sees the first
  const BudgetCheckOutcome second = enforcer.reserve_budget("default", 1.0, 0);
  EXPECT_FALSE(second.allowed);
  EXPECT_EQ(second.reason, std::string(kSpendingLimitReached));
  EXPECT_FALSE(enforcer.reserve_budget("default", 0.0, 30).allowed);
  EXPECT_EQ(enforcer.reserved_budget("default"), (std::pair<double, std::uint64_t>{2.5, 80}));

  // the turn ends and is booked: now it is spent
  enforcer.release_budget("default", 2.5, 80);
  enforcer.record_usage("default", 2.5, 80);
  EXPECT_FALSE(enforcer.check_budget("default", 1.0).allowed);
  EXPECT_EQ(enforcer.check_budget("default", 0.0).remaining_daily_usd, 0.5);
}

TEST(BudgetEnforcer, UsageLevelIsTheHigherOfDollarsAndTokens) {
  struct Case {
    double spent;
    std::optional<std::uint64_t> token_cap;
    std::uint64_t tokens;
    UsageAlertLevel level;
  };
  const Case cases[] = {
      {4.99, {}, 0, UsageAlertLevel::None},     {5.0, {}, 0, UsageAlertLevel::Notice},
      {8.0, {}, 0, UsageAlertLevel::Warning},   {10.0, {}, 0, UsageAlertLevel::Exceeded},
      {6.0, 100, 90, UsageAlertLevel::Warning}, {3.0, 100, 85, UsageAlertLevel::Warning},
      {3.0, 0, 85, UsageAlertLevel::None},      {9.0, 100, 10, UsageAlertLevel::Warning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spent);
    BudgetEnforcer enforcer(clock_at(kNow));
    enforcer.set_cost_limits("u", 10.0, std::nullopt, true);
    enforcer.set_token_limits("u", c.token_cap, std::nullopt, true);
    EXPECT_EQ(enforcer.record_usage("u", c.spent, c.tokens), c.level);
  }
  BudgetEnforcer zero(clock_at(kNow));
  zero.set_cost_limits("u", 0.0, std::nullopt, true);
  EXPECT_EQ(zero.record_usage("u", 0.0, 0), UsageAlertLevel::None);
  EXPECT_EQ(zero.record_usage("u", 0.01, 0), UsageAlertLevel::Exceeded);
}

TEST(BudgetEnforcer, SettersKeepCountersAndTheLaterHardCapDecides) {
  auto clock = clock_at(kNow);
  BudgetEnforcer enforcer(clock);
  enforcer.set_cost_limits("u", 3.0, 50.0, true);
  clock->advance(10s);
  enforcer.record_usage("u", 1.0, 5);
  const std::string stamp = enforcer.get_budget_status("u")->last_synced_at;
  EXPECT_EQ(stamp, "2026-12-15T10:00:10+00:00");
  clock->advance(10s);
  enforcer.set_token_limits("u", 1000, std::nullopt, false);
  const BudgetStatus s = *enforcer.get_budget_status("u");
  EXPECT_EQ(s.daily_spent_usd, 1.0);
  EXPECT_EQ(s.monthly_tokens_used, 5u);
  EXPECT_EQ(s.last_synced_at, stamp);
  EXPECT_FALSE(s.hard_cap);
  EXPECT_EQ(s.daily_limit_usd, 3.0);
  enforcer.reset_daily();
  const BudgetStatus r = *enforcer.get_budget_status("u");
  EXPECT_EQ(r.daily_spent_usd, 0.0);
  EXPECT_EQ(r.daily_tokens_used, 0u);
  EXPECT_EQ(r.monthly_spent_usd, 1.0);
}

TEST(BudgetEnforcer, CountersRollOverAtTheUtcDayAndMonth) {
  // 2026-12-31T23:59:00Z
  auto clock = clock_at(1'798'761'540);
  BudgetEnforcer enforcer(clock);
  enforcer.set_cost_limits("u", 3.0, 50.0, true);
  enforcer.record_usage("u", 2.0, 10);
  clock->advance(30s);
  EXPECT_EQ(enforcer.get_budget_status("u")->daily_spent_usd, 2.0);
  clock->advance(60s);  // 2027-01-01: a new day and a new month
  const BudgetStatus s = *enforcer.get_budget_status("u");
  EXPECT_EQ(s.daily_spent_usd, 0.0);
  EXPECT_EQ(s.monthly_spent_usd, 0.0);
  EXPECT_EQ(s.monthly_tokens_used, 0u);
  enforcer.record_usage("u", 1.0, 1);
  clock->advance(24h);  // the next day, the same month
  const BudgetStatus t = *enforcer.get_budget_status("u");
  EXPECT_EQ(t.daily_spent_usd, 0.0);
  EXPECT_EQ(t.monthly_spent_usd, 1.0);
  EXPECT_TRUE(enforcer.check_budget("u", 3.0).allowed);
}

TEST(BudgetEnforcer, StoredFormAndRestores) {
  BudgetEnforcer empty(clock_at(kNow));
  EXPECT_EQ(empty.serialize_budget_state(), "{}");

  auto clock = clock_at(kNow);
  BudgetEnforcer enforcer(clock);
  enforcer.set_cost_limits("default", 3.0, 50.0, true);
  enforcer.set_token_limits("default", 1'000'000, std::nullopt, true);
  enforcer.record_usage("default", 0.0, 500);
  enforcer.set_cost_limits("kid", std::nullopt, std::nullopt, false);
  const std::string text = enforcer.serialize_budget_state();
  EXPECT_EQ(text,
            R"({"default":{"user_id":"default","daily_limit_usd":3.0,"monthly_limit_usd":50.0,"daily_spent_usd":0.0,)"
            R"("monthly_spent_usd":0.0,"daily_token_limit":1000000,"monthly_token_limit":null,"daily_tokens_used":500,)"
            R"("monthly_tokens_used":500,"hard_cap":true,"last_synced_at":"2026-12-15T10:00:00+00:00"},)"
            R"("kid":{"user_id":"kid","daily_limit_usd":null,"monthly_limit_usd":null,"daily_spent_usd":0.0,)"
            R"("monthly_spent_usd":0.0,"daily_token_limit":null,"monthly_token_limit":null,"daily_tokens_used":0,)"
            R"("monthly_tokens_used":0,"hard_cap":false,"last_synced_at":"2026-12-15T10:00:00+00:00"}})");

  // the same day: everything comes back
  BudgetEnforcer same_day(clock_at(kNow + 3600));
  ASSERT_FALSE(same_day.restore_budget_state(text));
  EXPECT_EQ(same_day.serialize_budget_state(), text);

  // the next day: caps and hard_cap kept, daily counters rolled
  BudgetEnforcer next_day(clock_at(kNow + 86'400));
  ASSERT_FALSE(next_day.restore_budget_state(text));
  const BudgetStatus s = *next_day.get_budget_status("default");
  EXPECT_EQ(s.daily_limit_usd, 3.0);
  EXPECT_TRUE(s.hard_cap);
  EXPECT_EQ(s.daily_tokens_used, 0u);
  EXPECT_EQ(s.monthly_tokens_used, 500u);
  EXPECT_FALSE(next_day.check_budget("default", 3.01).allowed);

  // the next month: monthly counters rolled too
  BudgetEnforcer next_month(clock_at(kNow + 31 * 86'400));
  ASSERT_FALSE(next_month.restore_budget_state(text));
  EXPECT_EQ(next_month.get_budget_status("default")->monthly_tokens_used, 0u);

  // keyed by the member's name; records not in the text stay
  BudgetEnforcer keyed(clock_at(kNow));
  keyed.set_cost_limits("other", 1.0, std::nullopt, true);
  ASSERT_FALSE(keyed.restore_budget_state(
      R"({"x":{"user_id":"y","daily_spent_usd":1,"monthly_spent_usd":2,"daily_tokens_used":0,)"
      R"("monthly_tokens_used":0,"hard_cap":false,"last_synced_at":"2026-12-14T23:59:59+00:00"}})"));
  EXPECT_EQ(keyed.get_budget_status("x")->user_id, "y");
  EXPECT_EQ(keyed.get_budget_status("x")->daily_spent_usd, 0.0);
  EXPECT_TRUE(keyed.get_budget_status("other"));

  // texts that do not read change nothing
  for (const std::string bad : {"", "[]", R"({"x":{"user_id":"y"}})", R"({"x":5})",
                                R"({"x":{"user_id":"y","daily_spent_usd":1,"monthly_spent_usd":2,"daily_tokens_used":-1,)"
                                R"("monthly_tokens_used":0,"hard_cap":false,"last_synced_at":""}})"}) {
    SCOPED_TRACE(bad);
    BudgetEnforcer e(clock_at(kNow));
    e.set_cost_limits("keep", 1.0, std::nullopt, true);
    const std::string before = e.serialize_budget_state();
    EXPECT_TRUE(e.restore_budget_state(bad));
    EXPECT_EQ(e.serialize_budget_state(), before);
  }
}

TEST(BudgetEnforcer, PersistsAndRestoresThroughTheSettingsTable) {
  testkit::TempDir dir;
  auto db = database::StateDatabase::open(dir / "state.db");
  BudgetEnforcer enforcer(clock_at(kNow));
  enforcer.set_cost_limits("default", 3.0, 50.0, true);
  persist_budget_state(enforcer, *db);
  testkit::LogCapture logs;
  BudgetEnforcer later(clock_at(kNow + 5 * 86'400));
  restore_budget_from_settings(later, *db);
  EXPECT_TRUE(logs.contains("Budget state restored from SQLite"));
  EXPECT_EQ(later.get_budget_status("default")->monthly_limit_usd, 50.0);
  db->set_setting(kBudgetStateKey, "[]");
  BudgetEnforcer broken(clock_at(kNow));
  restore_budget_from_settings(broken, *db);
  EXPECT_TRUE(logs.contains("Failed to restore budget state: invalid type: sequence, expected a map"));
  EXPECT_EQ(logs.count("", "Budget state restored from SQLite"), 1u);
}

// A state equal to the stored one is not written again (a turn of a user
// without a budget record changes nothing): no commit, which another
// connection sees as an unchanged data_version. A changed one is written.
TEST(BudgetEnforcer, PersistingTheStoredStateAgainCommitsNothing) {
  testkit::TempDir dir;
  auto db = database::StateDatabase::open(dir / "state.db");
  BudgetEnforcer enforcer(clock_at(kNow));
  enforcer.set_cost_limits("default", 3.0, std::nullopt, true);
  persist_budget_state(enforcer, *db);
  SQLite::Database other((dir / "state.db").string(), SQLite::OPEN_READONLY);
  auto version = [&] { return other.execAndGet("PRAGMA data_version").getInt64(); };
  const auto stored = version();
  enforcer.record_usage("nobody", 1.0, 10);  // no record: nothing changes
  persist_budget_state(enforcer, *db);
  EXPECT_EQ(version(), stored);
  enforcer.record_usage("default", 0.5, 10);
  persist_budget_state(enforcer, *db);
  EXPECT_NE(version(), stored);
  EXPECT_EQ(db->get_setting(kBudgetStateKey), enforcer.serialize_budget_state());
}

// Writers that record and persist at once, as the turns' pool jobs do:
// after every round the stored text is the state as it ends, never an
// older one written last.
TEST(BudgetEnforcer, ConcurrentPersistsLeaveTheNewestStateStored) {
  testkit::TempDir dir;
  auto db = database::StateDatabase::open(dir / "state.db");
  BudgetEnforcer enforcer(clock_at(kNow));
  enforcer.set_cost_limits("default", 1000.0, std::nullopt, true);
  constexpr int kRounds = 150;
  constexpr int kWriters = 8;
  int stale_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&] {
        enforcer.record_usage("default", 0.01, 1);
        persist_budget_state(enforcer, *db);
      });
    }
    for (auto& t : writers) t.join();
    if (db->get_setting(kBudgetStateKey) != enforcer.serialize_budget_state()) ++stale_rounds;
  }
  EXPECT_EQ(stale_rounds, 0);
  EXPECT_EQ(enforcer.get_budget_status("default")->daily_tokens_used, std::uint64_t{kRounds * kWriters});
}

TEST(BudgetEnforcer, ThePersistencePassesWriteAtOnceAndThenEveryPeriod) {
  testkit::TempDir dir;
  auto db = database::StateDatabase::open(dir / "state.db");
  auto enforcer = std::make_shared<BudgetEnforcer>(clock_at(kNow));
  runtime::CancellationToken token;
  start_budget_persistence(enforcer, db, token, 20ms);
  EXPECT_EQ(db->get_setting(kBudgetStateKey), "{}");  // the first pass ran before the call returned
  enforcer->set_cost_limits("default", 3.0, std::nullopt, true);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (db->get_setting(kBudgetStateKey) == "{}" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(db->get_setting(kBudgetStateKey), enforcer->serialize_budget_state());
  token.cancel();
}

TEST(BudgetEnforcer, TheFirstPassRewritesTheStoredStateOnlyWhenItDiffers) {
  struct Case {
    const char* stored;
    bool rewritten;
  };
  for (const Case& c : {Case{"{}", false}, Case{R"({"default":{}})", true}}) {
    SCOPED_TRACE(c.stored);
    testkit::TempDir dir;
    auto db = database::StateDatabase::open(dir / "state.db");
    db->set_setting(kBudgetStateKey, c.stored);
    const auto updated_at = [&] {
      std::string at;
      db->transaction([&](SQLite::Database& conn) {
        at = conn.execAndGet("SELECT updated_at FROM settings WHERE key = 'budget_state'").getString();
      });
      return at;
    };
    db->transaction([](SQLite::Database& conn) {
      conn.exec("UPDATE settings SET updated_at = '2000-01-01 00:00:00' WHERE key = 'budget_state'");
    });
    auto enforcer = std::make_shared<BudgetEnforcer>(clock_at(kNow));  // holds no budget: "{}"
    runtime::CancellationToken token;
    start_budget_persistence(enforcer, db, token, 1h);
    EXPECT_EQ(db->get_setting(kBudgetStateKey), "{}");
    EXPECT_EQ(updated_at() != "2000-01-01 00:00:00", c.rewritten);
    token.cancel();
  }
}

TEST(BudgetEnforcer, EightThreadsOfRecordingGiveExactCounters) {
  BudgetEnforcer enforcer(clock_at(kNow));
  enforcer.set_cost_limits("default", 1e9, std::nullopt, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) enforcer.record_usage("default", 0.5, 3);
    });
  }
  for (auto& t : threads) t.join();
  const BudgetStatus s = *enforcer.get_budget_status("default");
  EXPECT_EQ(s.daily_tokens_used, 24'000u);
  EXPECT_EQ(s.monthly_tokens_used, 24'000u);
  EXPECT_EQ(s.daily_spent_usd, 4000.0);
}

}  // namespace
}  // namespace corvanta::daemon::costs
