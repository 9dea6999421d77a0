// The fixed-rate tick: deadlines advance by the period from the first tick,
// never from the moment a late tick ran.

#include "corvanta/runtime/periodic.h"

namespace corvanta::runtime {

boost::asio::awaitable<void> tick_every(Clock& clock, Clock::Duration period,
                                        std::function<boost::asio::awaitable<void>()> tick) {
  Clock::SteadyTime next = clock.steady_now();
  while (true) {
    const Clock::SteadyTime now = clock.steady_now();
    if (now < next) co_await clock.sleep(next - now);
    co_await tick();
    next += period;
  }
}

}  // namespace corvanta::runtime
