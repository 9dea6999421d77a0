#pragma once
// The clock, the first of the system's swappable parts. Every swappable part
// follows the same shape: an interface whose operations each say in one line
// what they do, the real implementation beside it, other implementations
// (for tests, or other back ends) beside that, and a factory that makes one
// by name. Code that reads the time or waits takes a Clock&, so that tests
// of breakers, retries and watchdogs move time by hand instead of sleeping.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "corvanta/runtime/detail/wait.h"

namespace corvanta::runtime {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using WallTime = std::chrono::time_point<std::chrono::system_clock, Duration>;
  using SteadyTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;

  virtual ~Clock() = default;
  // Calendar time, for what is shown or stored; it may jump.
  virtual WallTime now() const = 0;
  // Monotonic time, for intervals and deadlines; it never goes back.
  virtual SteadyTime steady_now() const = 0;
  // Completes once `d` has passed on steady_now(); throws operation_aborted
  // when the awaiting coroutine is cancelled.
  virtual boost::asio::awaitable<void> sleep(Duration d) = 0;
};

// The operating system's clocks; sleep() is an Asio timer on the awaiting
// coroutine's executor.
class SystemClock final : public Clock {
 public:
  WallTime now() const override;
  SteadyTime steady_now() const override;
  boost::asio::awaitable<void> sleep(Duration d) override;
};

// A clock for tests: time stands still until advance() moves it, and a
// sleeper wakes as soon as its deadline is reached. Starts at `start` (wall)
// and at steady time zero. Safe from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime{std::chrono::seconds{1'700'000'000}});

  WallTime now() const override;
  SteadyTime steady_now() const override;
  // Returns at once for d <= 0.
  boost::asio::awaitable<void> sleep(Duration d) override;

  // Moves both times forward and wakes every sleeper whose deadline is reached.
  void advance(Duration d);
  // Sets the wall time alone, as a clock change of the system would.
  void set_now(WallTime t);
  // Sleepers waiting now: a test waits for this before advancing.
  std::size_t sleepers() const;

 private:
  struct Sleeper {
    SteadyTime deadline;
    detail::WaitSlotPtr slot;
  };
  mutable std::mutex mutex_;
  WallTime wall_;
  SteadyTime steady_{};
  std::vector<Sleeper> sleepers_;
};

// A clock by name: "system" or "manual". Throws std::invalid_argument naming
// the known names for any other.
std::unique_ptr<Clock> make_clock(std::string_view name);

}  // namespace corvanta::runtime
