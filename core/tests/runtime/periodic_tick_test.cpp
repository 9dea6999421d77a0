#include "corvanta/runtime/periodic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace corvanta::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The first tick comes at once; a pass that outlasts two periods is
// followed by the two ticks it missed, back to back, and then the schedule
// goes on from the first tick, not from the late ones.
TEST(TickEvery, FirstTickAtOnceAndLateTicksBackToBack) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  const auto t0 = clock->steady_now();
  std::vector<Clock::Duration> ticks;
  int passes = 0;
  asio::co_spawn(io,
                 tick_every(*clock, 300s,
                            [&]() -> asio::awaitable<void> {
                              ticks.push_back(clock->steady_now() - t0);
                              // the second pass takes 700 s of (manual) time
                              if (++passes == 2) clock->advance(700s);
                              co_return;
                            }),
                 asio::detached);
  io.poll();
  EXPECT_EQ(ticks, (std::vector<Clock::Duration>{0s}));
  clock->advance(299s);
  io.poll();
  EXPECT_EQ(ticks.size(), 1u);
  clock->advance(1s);
  io.poll();
  // ticks due at 600 s and 900 s fire at once at 1000 s; the next is due at 1200 s
  EXPECT_EQ(ticks, (std::vector<Clock::Duration>{0s, 300s, 1000s, 1000s}));
  clock->advance(199s);
  io.poll();
  EXPECT_EQ(ticks.size(), 4u);
  clock->advance(1s);
  io.poll();
  EXPECT_EQ(ticks, (std::vector<Clock::Duration>{0s, 300s, 1000s, 1000s, 1200s}));
}

}  // namespace
}  // namespace corvanta::runtime
