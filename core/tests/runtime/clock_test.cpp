#include "corvanta/runtime/clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/runtime/exit.h"
#include "corvanta/runtime/until_cancelled.h"
#include "test_util.h"

namespace corvanta::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RuntimeTest;

// What a retry loop with a back-off looks like to its test: hours pass in no
// time, and each attempt happens exactly when the clock says so.
TEST(ManualClock, SleepersWakeWhenTimeIsMovedPastTheirDeadline) {
  asio::io_context io;
  ManualClock clock;
  const auto t0 = clock.steady_now();
  std::vector<Clock::Duration> attempts;  // steady time of each attempt
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto backoff : {1s, 2s, 4s}) {
          co_await clock.sleep(backoff);
          attempts.push_back(clock.steady_now() - t0);
        }
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(999ms);
  io.poll();
  EXPECT_TRUE(attempts.empty());
  clock.advance(1ms);
  io.poll();
  EXPECT_EQ(attempts, (std::vector<Clock::Duration>{1s}));
  clock.advance(1h);  // one long jump wakes the sleeper once; it sleeps again
  io.poll();
  EXPECT_EQ(attempts.size(), 2u);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(4s);
  io.poll();
  EXPECT_EQ(attempts, (std::vector<Clock::Duration>{1s, 1h + 1s, 1h + 5s}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, WallTimeMovesWithAdvanceOrAlone) {
  ManualClock clock(Clock::WallTime{1000s});
  clock.advance(5s);
  EXPECT_EQ(clock.now(), Clock::WallTime{1005s});
  clock.set_now(Clock::WallTime{10s});  // a wall-clock change leaves steady time alone
  EXPECT_EQ(clock.now(), Clock::WallTime{10s});
  EXPECT_EQ(clock.steady_now(), Clock::SteadyTime{5s});
}

TEST(ManualClock, ACancelledSleepLeavesAndZeroSleepReturnsAtOnce) {
  asio::io_context io;
  ManualClock clock;
  CancellationToken token;
  std::optional<bool> slept, instant;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        instant = co_await until_cancelled(clock.sleep(0s), CancellationToken{});
        slept = co_await until_cancelled(clock.sleep(1min), token);
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(instant, true);
  EXPECT_EQ(clock.sleepers(), 1u);
  token.cancel();
  io.poll();
  EXPECT_EQ(slept, false);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Clock, MadeByNameAndUnknownNamesAreRefused) {
  EXPECT_NE(dynamic_cast<SystemClock*>(make_clock("system").get()), nullptr);
  EXPECT_NE(dynamic_cast<ManualClock*>(make_clock("manual").get()), nullptr);
  try {
    make_clock("sundial");
    FAIL() << "an unknown clock is refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown clock \"sundial\" (known: system, manual)");
  }
}

class SystemClockTest : public RuntimeTest {};

TEST_F(SystemClockTest, SleepsOnTheRealSteadyClock) {
  SystemClock clock;
  const auto before = clock.steady_now();
  run(clock.sleep(5ms));
  EXPECT_GE(clock.steady_now() - before, 5ms);
  EXPECT_LE(std::chrono::abs(clock.now().time_since_epoch() - std::chrono::system_clock::now().time_since_epoch()),
            std::chrono::minutes(1));
}

TEST(ExitAfterAnswer, RunsOnItsOwnThreadAfterTheDelay) {
  std::mutex m;
  std::condition_variable cv;
  std::thread::id ran_on;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  exit_after_answer(
      [&] {
        std::lock_guard lock(m);
        ran_on = std::this_thread::get_id();
        waited = std::chrono::steady_clock::now() - start;
        cv.notify_all();
      },
      20ms);
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ran_on != std::thread::id{}; }));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_GE(waited, 20ms);
  exit_after_answer({});  // nothing to run: nothing happens
}

}  // namespace
}  // namespace corvanta::runtime
