#pragma once
// A fixed-rate tick for the daemon's periodic work (the cron scheduler, the
// parental-control sync).
//
//   co_await runtime::tick_every(clock, std::chrono::seconds(60), [&]() -> asio::awaitable<void> { ... });

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "corvanta/runtime/clock.h"

namespace corvanta::runtime {

// Awaits `tick` at once and then once per `period` on the clock's steady
// time. A tick that falls behind (the body ran long, the process was
// stopped) is followed by the missed ones back to back until the schedule
// has caught up, as a fixed-rate timer does. Runs until the awaiting
// coroutine is cancelled (the sleep throws operation_aborted) or `tick`
// throws.
boost::asio::awaitable<void> tick_every(Clock& clock, Clock::Duration period,
                                        std::function<boost::asio::awaitable<void>()> tick);

}  // namespace corvanta::runtime
