/*
 * Gives time and coroutine sleeps from two sources, the system's clocks or one moved by hand,
 * picked by name in make_clock(). A sleep on the manual clock parks a WaitSlot with its deadline
 * in sleepers_; advance() moves the time and wakes those that are due. One mutex guards both times
 * and the list, and it is released before a coroutine waits or is woken.
 */
#include "corvanta/runtime/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

namespace corvanta::runtime {

namespace asio = boost::asio;

// --- SystemClock ------------------------------------------------------------

Clock::WallTime SystemClock::now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

Clock::SteadyTime SystemClock::steady_now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

asio::awaitable<void> SystemClock::sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// --- ManualClock ------------------------------------------------------------

ManualClock::ManualClock(WallTime start) : wall_(start) {}

Clock::WallTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

asio::awaitable<void> ManualClock::sleep(Duration d) {
  if (d <= Duration::zero()) co_return;
  auto slot = std::make_shared<detail::WaitSlot>();
  {
    std::lock_guard lock(mutex_);
    // Deadlines are absolute steady time: sleep(5s) when steady_ stands at 10s is due once
    // advance() brings it to 15s.
    sleepers_.push_back({steady_ + d, slot});
  }
  try {
    co_await detail::wait(slot);
  } catch (...) {
    // a cancelled sleep leaves the list, so that sleepers() counts the living
    std::lock_guard lock(mutex_);
    // Matched by slot, since deadlines can be equal; finds nothing when advance() has already
    // taken the entry out.
    std::erase_if(sleepers_, [&](const Sleeper& s) { return s.slot == slot; });
    throw;
  }
}

void ManualClock::advance(Duration d) {
  std::vector<detail::WaitSlotPtr> due;
  {
    std::lock_guard lock(mutex_);
    wall_ += d;
    steady_ += d;
    // Those still waiting go to the front, and a deadline equal to steady_ counts as due. The due
    // ones keep the order in which they went to sleep, not that of their deadlines.
    auto ready = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                       [&](const Sleeper& s) { return s.deadline > steady_; });
    for (auto it = ready; it != sleepers_.end(); ++it) due.push_back(std::move(it->slot));
    sleepers_.erase(ready, sleepers_.end());
  }
  // after unlocking: a woken sleeper may run at once and sleep again
  detail::wake_each(std::move(due));
}

// Moves wall time alone, forwards or back; sleeps are measured on steady_, so this wakes nobody.
void ManualClock::set_now(WallTime t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

// --- factory ----------------------------------------------------------------

namespace {

struct ClockKind {
  std::string_view name;
  std::function<std::unique_ptr<Clock>()> make;
};

const ClockKind kClocks[] = {
    {"system", [] { return std::make_unique<SystemClock>(); }},
    {"manual", [] { return std::make_unique<ManualClock>(); }},
};

}  // namespace

std::unique_ptr<Clock> make_clock(std::string_view name) {
  std::string known;
  for (const ClockKind& k : kClocks) {
    if (k.name == name) return k.make();
    known += known.empty() ? "" : ", ";
    known += k.name;
  }
  throw std::invalid_argument(fmt::format("unknown clock \"{}\" (known: {})", name, known));
}

}  // namespace corvanta::runtime
