// The cron scheduler on a real state.db and a real event bus, its time
// moved by hand: the window rule, triggers, the loop's catch-up after a
// stall, and the run's rows and events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <boost/asio/io_context.hpp>

#include "corvanta/database/state_database.h"
#include "corvanta/protocol/messaging.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/text/rfc3339.h"
#include "cron_scheduler/cron_scheduler.h"
#include "events/event_bus.h"

namespace corvanta::daemon::cron_scheduler {
namespace {

using namespace std::chrono_literals;

runtime::Clock::WallTime wall(const char* text) { return *text::parse_rfc3339(text); }

class CronSchedulerTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
  std::shared_ptr<database::StateDatabase> db_ = database::StateDatabase::open(dir_.path() / "state.db");
  std::shared_ptr<events::EventBus> bus_ = std::make_shared<events::EventBus>(events::make_event_channel());
  events::EventReceiver events_ = bus_->subscribe();
  // 2025-03-01T12:00:30Z: the minute's occurrence at :00 lies 30 s back
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>(wall("2025-03-01T12:00:30Z"));
  std::shared_ptr<CronScheduler> scheduler_ = std::make_shared<CronScheduler>(db_, bus_, clock_);

  void add(const std::string& bot, const std::string& expr, bool enabled = true) {
    scheduler_->add_job(CronJob{bot, bot + " name", expr, enabled, {}, {}});
  }
  // the runs' scheduled_at, oldest first
  std::vector<std::string> scheduled(const std::string& bot) {
    std::vector<std::string> out;
    for (const auto& r : db_->list_cron_runs(bot, -1)) out.push_back(r.scheduled_at);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(CronSchedulerTest, ATickRunsEachOccurrenceOfTheLastMinuteOnce) {
  add("minutely", "0 * * * * *");
  add("hourly", "@hourly");
  add("off", "0 * * * * *", false);
  add("noon", "0 0 12 * * *");
  scheduler_->tick();  // 12:00:30: every :00 of 12:00 is due
  scheduler_->tick();  // the same instant: already run
  clock_->advance(60s);
  scheduler_->tick();  // 12:01:30: 12:01:00 for the minutely job only
  EXPECT_EQ(scheduled("minutely"), (std::vector<std::string>{"2025-03-01T12:00:30+00:00", "2025-03-01T12:01:30+00:00"}));
  EXPECT_EQ(scheduled("hourly"), (std::vector<std::string>{"2025-03-01T12:00:30+00:00"}));
  EXPECT_EQ(scheduled("noon"), (std::vector<std::string>{"2025-03-01T12:00:30+00:00"}));
  EXPECT_TRUE(scheduled("off").empty());
}

TEST_F(CronSchedulerTest, AJobATriggerRanIsNotRunAgainForAnEarlierOccurrence) {
  add("minutely", "0 * * * * *");
  ASSERT_TRUE(scheduler_->trigger("minutely"));  // 12:00:30
  clock_->advance(15s);
  scheduler_->tick();  // 12:00:45: 12:00:00 lies before the trigger
  EXPECT_EQ(scheduled("minutely").size(), 1u);
  EXPECT_FALSE(scheduler_->trigger("nobody"));
  EXPECT_EQ(scheduler_->toggle("minutely"), false);
  ASSERT_TRUE(scheduler_->trigger("minutely"));  // a disabled job runs when triggered
  EXPECT_EQ(scheduled("minutely").size(), 2u);
}

TEST_F(CronSchedulerTest, AnExpressionThatDoesNotReadIsRefused) {
  EXPECT_THROW(add("five", "0 12 * * *"), std::invalid_argument);
  EXPECT_FALSE(scheduler_->job("five"));
  EXPECT_TRUE(scheduler_->list_jobs().empty());
}

// Each expression is read once, when its job is stored (a replacement
// reads the new one); ticks and listings use what was read.
TEST_F(CronSchedulerTest, AnExpressionIsReadOnceWhenItsJobIsStored) {
  const std::uint64_t before = CronExpression::parse_count();
  add("minutely", "0 * * * * *");
  add("hourly", "@hourly");
  EXPECT_EQ(CronExpression::parse_count() - before, 2u);
  for (int i = 0; i < 5; ++i) {
    scheduler_->tick();
    ASSERT_EQ(scheduler_->list_jobs().size(), 2u);
    clock_->advance(60s);
  }
  EXPECT_EQ(scheduled("minutely").size(), 5u);
  EXPECT_EQ(scheduled("hourly").size(), 1u);
  EXPECT_EQ(CronExpression::parse_count() - before, 2u);
  // a replaced job runs by its new expression: every second now
  add("minutely", "* * * * * *");
  EXPECT_EQ(CronExpression::parse_count() - before, 3u);
  scheduler_->tick();
  EXPECT_EQ(scheduled("minutely").size(), 6u);
  const auto jobs = scheduler_->list_jobs();
  const auto replaced = std::find_if(jobs.begin(), jobs.end(), [](const auto& j) { return j.bot_id == "minutely"; });
  ASSERT_NE(replaced, jobs.end());
  EXPECT_EQ(replaced->cron_expr, "* * * * * *");
  EXPECT_EQ(replaced->next_run, "2025-03-01T12:05:31+00:00");
  EXPECT_EQ(CronExpression::parse_count() - before, 3u);
}

TEST_F(CronSchedulerTest, TheLoopTicksAtOnceAndCatchesUpAStallBackToBack) {
  add("minutely", "0 * * * * *");
  boost::asio::io_context io;
  // runs the loop on this thread until it has ticked n times
  auto ticks_reach = [&](std::uint64_t n) {
    for (int i = 0; i < 1000 && scheduler_->ticks() < n; ++i) io.run_one_for(100ms);
    return scheduler_->ticks();
  };
  runtime::CancellationToken stop;
  scheduler_->start(io, stop);
  EXPECT_EQ(ticks_reach(1), 1u);
  EXPECT_EQ(scheduled("minutely").size(), 1u);
  // three minutes without a tick (the process was stopped): the three
  // missed ticks come one after another, and only 12:03:00 is run
  clock_->advance(180s);
  EXPECT_EQ(ticks_reach(4), 4u);
  // the fourth tick is counted on the pool before its end reaches the
  // loop: the loop sleeps again once it has taken that end
  for (int i = 0; i < 1000 && clock_->sleepers() == 0; ++i) io.run_one_for(10ms);
  io.poll();
  EXPECT_EQ(scheduler_->ticks(), 4u);
  EXPECT_EQ(clock_->sleepers(), 1u);
  EXPECT_EQ(scheduled("minutely"), (std::vector<std::string>{"2025-03-01T12:00:30+00:00", "2025-03-01T12:03:30+00:00"}));
  // the loop ends with its token, leaving no sleeper behind
  stop.cancel();
  while (clock_->sleepers() != 0 && io.run_one_for(100ms) > 0) {
  }
  EXPECT_EQ(clock_->sleepers(), 0u);
}

TEST_F(CronSchedulerTest, ARunIsRecordedAndAnnouncedUnderOneRunId) {
  add("bot", "@daily");
  ASSERT_TRUE(scheduler_->trigger("bot"));
  const auto rows = db_->list_cron_runs("bot", 50);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "completed");
  EXPECT_EQ(rows[0].started_at, "2025-03-01T12:00:30+00:00");
  EXPECT_EQ(rows[0].finished_at, "2025-03-01T12:00:30+00:00");
  EXPECT_EQ(rows[0].output_summary, std::string(kRunSummary));
  EXPECT_EQ(scheduler_->job("bot")->last_status, "completed");

  auto started = events_.try_recv();
  auto completed = events_.try_recv();
  ASSERT_TRUE(started && completed);
  const auto* s = started.value->get_if<protocol::CronRunStartedData>();
  const auto* c = completed.value->get_if<protocol::CronRunCompletedData>();
  ASSERT_TRUE(s && c);
  EXPECT_EQ(s->run_id, rows[0].id);
  EXPECT_EQ(c->run_id, rows[0].id);
  EXPECT_EQ(c->bot_id, "bot");
  EXPECT_EQ(c->status, "completed");
}

TEST_F(CronSchedulerTest, AFailedUpdateIsLoggedAndTheRunGoesOn) {
  {
    SQLite::Database raw((dir_.path() / "state.db").string(), SQLite::OPEN_READWRITE);
    raw.exec("CREATE TRIGGER no_updates BEFORE UPDATE ON cron_runs BEGIN SELECT RAISE(ABORT, 'updates refused'); END");
  }
  add("bot", "@daily");
  testkit::LogCapture logs;
  ASSERT_TRUE(scheduler_->trigger("bot"));
  const auto rows = db_->list_cron_runs("bot", 50);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "pending");
  EXPECT_THAT(logs.text(), ::testing::HasSubstr("[cron] Failed to update cron_run " + rows[0].id + ": updates refused"));
  EXPECT_EQ(scheduler_->job("bot")->last_status, "completed");
  EXPECT_TRUE(events_.try_recv());
  EXPECT_TRUE(events_.try_recv());
}

}  // namespace
}  // namespace corvanta::daemon::cron_scheduler
