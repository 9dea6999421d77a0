#pragma once
// Broadcast channel: many senders, many receivers, a fixed ring of items.
// Every receiver keeps its own cursor and sees every item sent after it
// subscribed, in the order sent. Send never waits: when the ring is full the
// oldest item is overwritten, and a receiver that had not read it yet learns
// on its next receive how many items it missed, then goes on with the oldest
// item still kept. Receive reports `closed` once every sender is gone and the
// receiver has read what is left.
//
// A receiver waiting when an item is sent from one of its context's threads,
// with its strand idle, runs inside send() until it waits again: an event
// goes on at once, on the sender's thread, with no thread woken for it. So
// a sender holds no lock a receiver takes. Any other sender posts the wake.

#include "corvanta/runtime/channel.h"
#include "corvanta/runtime/detail/wait.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace corvanta::runtime {

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastState {
  struct Slot {
    std::optional<T> value;
    std::size_t unread = 0;  // receivers that still have to read this item
  };

  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}

  std::mutex mutex;
  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // position of the next item sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::vector<WaitSlotPtr> waiters;

  std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }
  Slot& at(std::uint64_t pos) { return ring[pos % ring.size()]; }

  // With the lock held; wake them with wake_each() after unlocking.
  std::vector<WaitSlotPtr> take_waiters() { return std::exchange(waiters, {}); }
};

}  // namespace detail

// Makes a channel whose ring holds `capacity` items (at least 1). The first
// receiver may be dropped at once; others subscribe through the sender.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity);

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) { add(); }
  BroadcastSender(BroadcastSender&& o) noexcept : state_(std::move(o.state_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() { drop(); }

  // Hands a copy of value to every receiver subscribed now; never waits.
  // With no receiver the value comes back with status no_receivers.
  SendResult<T> send(T value) const {
    std::vector<detail::WaitSlotPtr> woken;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return {SendStatus::no_receivers, 0, std::move(value)};
      auto& slot = state_->at(state_->tail);
      slot.value = std::move(value);
      slot.unread = state_->receivers;
      ++state_->tail;
      woken = state_->take_waiters();
      receivers = state_->receivers;
    }
    detail::wake_each_dispatched(std::move(woken));
    return {SendStatus::sent, receivers, std::nullopt};
  }

  // Hands copies of `values`, in order, to every receiver subscribed now,
  // under one lock and with one wake of the waiting receivers, so that a
  // receiver woken by the first finds the rest already there. Returns the
  // number of receivers (0: none, and nothing was kept). When some were
  // sent, `first_position` gets the channel's position of the first (the
  // others follow it one by one), as a receiver's position() names it.
  std::size_t send_all(std::vector<T> values, std::uint64_t* first_position = nullptr) const {
    std::vector<detail::WaitSlotPtr> woken;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0 || values.empty()) return receivers;
      if (first_position) *first_position = state_->tail;
      for (T& value : values) {
        auto& slot = state_->at(state_->tail);
        slot.value = std::move(value);
        slot.unread = receivers;
        ++state_->tail;
      }
      woken = state_->take_waiters();
    }
    detail::wake_each_dispatched(std::move(woken));
    return receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) { add(); }

  void add() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void drop() {
    if (!state_) return;
    std::vector<detail::WaitSlotPtr> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) woken = state_->take_waiters();
    }
    detail::wake_each(std::move(woken));
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// One reader's cursor. Not for concurrent use by several coroutines; give
// each reader its own (resubscribe()).
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { drop(); }

  // A new receiver of the same channel, starting with the next item sent.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

  // The channel's position of the next item this receiver takes: an item
  // just taken sat at position() - 1.
  std::uint64_t position() const { return next_; }

  // The next item, a lagged notice, or closed; without waiting (empty).
  RecvResult<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take();
  }

  // Waits for the next item, a lagged notice, or closed.
  boost::asio::awaitable<RecvResult<T>> recv() {
    for (;;) {
      detail::WaitSlotPtr slot;
      {
        std::lock_guard lock(state_->mutex);
        auto r = take();
        if (r.status != RecvStatus::empty) co_return r;
        slot = std::make_shared<detail::WaitSlot>();
        state_->waiters.push_back(slot);
      }
      co_await detail::wait_listed(state_->mutex, state_->waiters, std::move(slot));
    }
  }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast<T>(std::size_t);

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->tail;
  }

  // Called with the lock held.
  RecvResult<T> take() {
    auto& st = *state_;
    auto oldest = st.oldest();
    if (next_ < oldest) {
      RecvResult<T> r{RecvStatus::lagged, std::nullopt, oldest - next_};
      next_ = oldest;
      return r;
    }
    if (next_ < st.tail) {
      auto& slot = st.at(next_++);
      // the last reader takes the item instead of copying it
      if (--slot.unread == 0) {
        RecvResult<T> r{RecvStatus::value, std::move(slot.value), 0};
        slot.value.reset();
        return r;
      }
      return {RecvStatus::value, *slot.value, 0};
    }
    if (st.senders == 0) return {RecvStatus::closed, std::nullopt, 0};
    return {RecvStatus::empty, std::nullopt, 0};
  }

  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    auto& st = *state_;
    --st.receivers;
    // release the items this receiver will never read
    for (auto pos = std::max(next_, st.oldest()); pos < st.tail; ++pos) {
      auto& slot = st.at(pos);
      if (--slot.unread == 0) slot.value.reset();
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast channel capacity must be at least 1");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> tx(state);
  BroadcastReceiver<T> rx(state);
  return {std::move(tx), std::move(rx)};
}

}  // namespace corvanta::runtime
