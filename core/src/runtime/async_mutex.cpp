#include "corvanta/runtime/async_mutex.h"

#include <algorithm>

namespace corvanta::runtime {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  detail::WaitSlotPtr slot;
  {
    std::lock_guard lock(mutex_);
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      co_return Guard(this);
    }
    slot = std::make_shared<detail::WaitSlot>();
    waiters_.push_back(slot);
  }
  try {
    co_await detail::wait(slot);
  } catch (...) {
    // Still queued: drop the slot. Already popped: unlock() either skipped
    // it (aborted first) or handed the lock over just before the throw, and
    // then it must be passed on.
    bool handed_over = false;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(waiters_.begin(), waiters_.end(), slot);
      if (it != waiters_.end()) {
        waiters_.erase(it);
      } else {
        handed_over = slot->woken();
      }
    }
    if (handed_over) unlock();
    throw;
  }
  co_return Guard(this);  // unlock() handed the lock over: locked_ stayed true
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(mutex_);
  while (!waiters_.empty()) {
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    if (next->wake()) return;  // ownership passes to that waiter
  }
  locked_ = false;
}

}  // namespace corvanta::runtime
