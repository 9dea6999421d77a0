#include "corvanta/runtime/periodic.h"

#include <utility>

namespace corvanta::runtime {

boost::asio::awaitable<void> tick_every(Clock& clock, Clock::Duration period,
                                        std::function<boost::asio::awaitable<void>()> tick) {
  // the schedule moves by whole periods from the first tick, not from when
  // the last one ended, so late ticks are made up for
  Clock::SteadyTime due = clock.steady_now();
  for (;;) {
    const Clock::SteadyTime now = clock.steady_now();
    if (due > now) co_await clock.sleep(due - now);
    co_await tick();
    due += period;
  }
}

}  // namespace corvanta::runtime
