#pragma once
// Watch channel: one current value. The sender replaces it; each receiver
// can read it at any time and wait until it changes after its last look.
// Intermediate values are skipped when several sends happen between looks.

#include "corvanta/runtime/detail/wait.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvanta::runtime {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::vector<WaitSlotPtr> waiters;

  // With the lock held; wake them with wake_each() after unlocking.
  std::vector<WaitSlotPtr> take_waiters() { return std::exchange(waiters, {}); }
};
}  // namespace detail

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& o) : state_(o.state_) { add(); }
  WatchSender(WatchSender&& o) noexcept : state_(std::move(o.state_)) {}
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    std::vector<detail::WaitSlotPtr> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) woken = state_->take_waiters();
    }
    detail::wake_each(std::move(woken));
  }

  // Replaces the value and wakes every waiting receiver. Stored even when
  // no receiver exists; returns how many receivers exist.
  std::size_t send(T value) const {
    std::vector<detail::WaitSlotPtr> woken;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      // the old value ends up in `value` and is destroyed after the unlock
      std::swap(state_->value, value);
      ++state_->version;
      woken = state_->take_waiters();
      receivers = state_->receivers;
    }
    detail::wake_each(std::move(woken));
    return receivers;
  }

  // Changes the value in place under the channel's lock; receivers are
  // woken only when fn returns true.
  template <class F>
  bool send_modify(F&& fn) const {
    std::vector<detail::WaitSlotPtr> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (!fn(state_->value)) return false;
      ++state_->version;
      woken = state_->take_waiters();
    }
    detail::wake_each(std::move(woken));
    return true;
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) { add(); }
  void add() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) { add(); }
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // Whether a value was sent since the last look.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits until a value newer than the last one seen is there and marks it
  // seen; true. False when every sender is gone and nothing new came.
  boost::asio::awaitable<bool> changed() {
    auto& st = *state_;
    for (;;) {
      detail::WaitSlotPtr slot;
      {
        std::lock_guard lock(st.mutex);
        if (st.version != seen_) {
          seen_ = st.version;
          co_return true;
        }
        if (st.senders == 0) co_return false;
        slot = std::make_shared<detail::WaitSlot>();
        st.waiters.push_back(slot);
      }
      co_await detail::wait_listed(st.mutex, st.waiters, std::move(slot));
    }
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }
  void add() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace corvanta::runtime
