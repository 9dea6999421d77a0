#pragma once
// The one suspension point every channel, mutex and token of this module is
// built on: a coroutine parks on a WaitSlot and another thread wakes it.
//
// Shutdown is structured around it. When an execution context (a Runtime's
// io_context) is destroyed, it first asks the blocking jobs its coroutines
// wait for to stop and waits for their end, then ends every wait still
// parked on it as aborted; the coroutines so queued are destroyed, never
// run, with the rest of the context's queue. So no wake-up reaches a context
// that is gone, and no coroutine frame outlives its context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stop_token>

namespace corvanta::runtime::detail {

struct WaitSlotHandler;

// One pending wake-up for one waiter. The owner of the wait list keeps the
// slot under its own lock; wake() may be called from any thread, before or
// after the waiter has actually suspended.
class WaitSlot {
 public:
  WaitSlot();
  ~WaitSlot();
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;

  // Resumes the waiter with success. Returns false when the waiter already
  // gave up (its wait was cancelled), so the caller can hand the wake-up on.
  bool wake();
  // wake(), but a waiter already suspended is resumed here, before this
  // returns, instead of through its executor's queue. Only for a caller
  // that runs on the waiter's executor (a strand the waiter is on) and holds
  // no lock the waiter takes: the waiter runs inside the caller.
  bool wake_here();
  // wake(), but the waiter is resumed through its executor's dispatch: a
  // waker on one of that context's threads, with the waiter's strand idle,
  // runs the waiter before this returns, with no thread woken and nothing
  // queued; any other waker posts as wake() does. Only for a waker that
  // holds no lock the waiter takes.
  bool wake_dispatched();
  // True once wake() succeeded.
  bool woken() const;

 private:
  friend struct WaitSlotAccess;
  // Marks the slot woken and hands back the parked waiter's handler, if
  // any; false when the waiter had already given up.
  bool take_wake(std::unique_ptr<WaitSlotHandler>& parked);
  enum class State { pending, woken, aborted };
  mutable std::mutex mutex_;
  State state_ = State::pending;
  std::unique_ptr<WaitSlotHandler> handler_;
};

using WaitSlotPtr = std::shared_ptr<WaitSlot>;

// Suspends until slot->wake(). Honours the awaiting coroutine's cancellation
// (a parallel group, a bound cancellation slot): a cancelled wait throws
// boost::system::system_error with operation_aborted, and any later wake()
// returns false.
boost::asio::awaitable<void> wait(WaitSlotPtr slot);

// One blocking job counted against the execution context of the coroutine
// that waits for it: the context's destruction requests a stop on
// stop_token() and waits until every job counted against it has ended.
// Copies share one count; the count drops when end() was called on every
// copy, or every copy is gone.
class ContextJob {
 public:
  explicit ContextJob(const boost::asio::any_io_executor& awaiter);
  // Stop is requested when the context starts going away.
  std::stop_token stop_token() const { return stop_; }
  // The job touches nothing of the context any more (its wake-up is posted,
  // its captures are gone): the context may go.
  void end();

 private:
  struct Count;
  std::shared_ptr<Count> count_;
  std::stop_token stop_;
};

// Wakes every slot of a list taken out of its owner under the owner's lock.
// Call it after that lock is released: a wake-up may run or destroy the
// waiting coroutine on the spot (at shutdown, for one), and that coroutine
// takes the same lock.
template <class List>
void wake_each(List list) {
  for (auto& w : list) w->wake();
}
// wake_each() with wake_dispatched(), by the same rule.
template <class List>
void wake_each_dispatched(List list) {
  for (auto& w : list) w->wake_dispatched();
}

// wait() for a slot parked in `list` (guarded by `mutex`): a cancelled wait
// takes its slot out again so that repeated time-outs do not pile up slots.
template <class List>
boost::asio::awaitable<void> wait_listed(std::mutex& mutex, List& list, WaitSlotPtr slot) {
  try {
    co_await wait(slot);
  } catch (...) {
    std::lock_guard lock(mutex);
    list.erase(std::remove(list.begin(), list.end(), slot), list.end());
    throw;
  }
}

}  // namespace corvanta::runtime::detail
