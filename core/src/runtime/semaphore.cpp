#include "corvanta/runtime/semaphore.h"

#include <algorithm>
#include <vector>

namespace corvanta::runtime {

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  std::shared_ptr<Waiter> me;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw SemaphoreClosed();
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return Permit(this);
    }
    me = std::make_shared<Waiter>();
    waiters_.push_back(me);
  }
  try {
    co_await detail::wait(me->slot);
  } catch (...) {
    // Still queued: drop the slot. Already popped: give_back() either
    // skipped it (aborted first) or handed a permit over just before the
    // throw, and then the permit must be passed on; close() hands nothing.
    bool handed_over = false;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(waiters_.begin(), waiters_.end(), me);
      if (it != waiters_.end()) {
        waiters_.erase(it);
      } else {
        handed_over = me->slot->woken() && !me->refused;
      }
    }
    if (handed_over) give_back();
    throw;
  }
  // Read without the lock: close() sets it before the wake-up that resumed
  // us, and nothing sets it once we are out of the queue. (The wake-up may
  // resume us inside give_back(), which holds the lock.)
  if (me->refused) throw SemaphoreClosed();
  co_return Permit(this);  // give_back() handed its permit over without counting it free
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (closed_ || available_ == 0 || !waiters_.empty()) return std::nullopt;
  --available_;
  return Permit(this);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void Semaphore::close() {
  std::vector<detail::WaitSlotPtr> woken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& w : waiters_) {
      w->refused = true;
      woken.push_back(w->slot);
    }
    waiters_.clear();
  }
  detail::wake_each(std::move(woken));
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Semaphore::give_back() {
  std::lock_guard lock(mutex_);
  while (!waiters_.empty()) {
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    if (next->slot->wake()) return;  // the permit passes to that waiter
  }
  ++available_;
}

}  // namespace corvanta::runtime
