#include "corvanta/runtime/semaphore.h"

#include <algorithm>

namespace corvanta::runtime {

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  detail::WaitSlotPtr slot;
  {
    std::lock_guard lock(mutex_);
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return Permit(this);
    }
    slot = std::make_shared<detail::WaitSlot>();
    waiters_.push_back(slot);
  }
  try {
    co_await detail::wait(slot);
  } catch (...) {
    // Still queued: drop the slot. Already popped: give_back() either
    // skipped it (aborted first) or handed a permit over just before the
    // throw, and then the permit must be passed on.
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
    if (handed_over) give_back();
    throw;
  }
  co_return Permit(this);  // give_back() handed its permit over without counting it free
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0 || !waiters_.empty()) return std::nullopt;
  --available_;
  return Permit(this);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void Semaphore::give_back() {
  std::lock_guard lock(mutex_);
  while (!waiters_.empty()) {
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    if (next->wake()) return;  // the permit passes to that waiter
  }
  ++available_;
}

}  // namespace corvanta::runtime
