#pragma once
// Multi-producer, single-consumer queues, bounded and unbounded.
// Receive yields items in the order sent and nullopt once the queue is
// closed and drained: closed means every sender is gone or the receiver
// called close(). A dropped receiver closes the queue and discards what is
// left; later sends hand their value back with status closed.

#include "corvanta/runtime/channel.h"
#include "corvanta/runtime/detail/wait.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <utility>

namespace corvanta::runtime {

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  const std::size_t capacity;  // 0: unbounded
  std::deque<T> items;
  std::size_t senders = 0;
  bool closed = false;
  std::deque<WaitSlotPtr> receivers_waiting;
  std::deque<WaitSlotPtr> senders_waiting;
  // Threads in BoundedSender::send_blocking wait here for room.
  std::condition_variable_any room;
  std::size_t threads_waiting = 0;

  // With the lock held, whenever room appears or the queue closes.
  void notify_threads() {
    if (threads_waiting > 0) room.notify_all();
  }

  bool has_room() const { return capacity == 0 || items.size() < capacity; }
  bool shut() const { return closed || senders == 0; }

  // With the lock held: the first waiter of the list, taken out, for
  // wake_one() after unlocking.
  static WaitSlotPtr pop(std::deque<WaitSlotPtr>& list) {
    if (list.empty()) return nullptr;
    WaitSlotPtr w = std::move(list.front());
    list.pop_front();
    return w;
  }
  // Without the lock: wakes `first`, or, when that waiter gave up, the next
  // one of `list` still waiting. A woken waiter looks at the queue again, so
  // a change in between costs it only a second look.
  void wake_one(std::deque<WaitSlotPtr>& list, WaitSlotPtr first) {
    while (first && !first->wake()) {
      std::lock_guard lock(mutex);
      first = pop(list);
    }
  }
  // With the lock held; wake them with wake_each() after unlocking.
  static std::deque<WaitSlotPtr> take_all(std::deque<WaitSlotPtr>& list) { return std::exchange(list, {}); }

  // With the lock held; `to_wake` is the receiver to wake_one() after
  // unlocking.
  SendResult<T> push(T&& value, WaitSlotPtr& to_wake) {
    if (closed) return {SendStatus::closed, 0, std::move(value)};
    if (!has_room()) return {SendStatus::full, 0, std::move(value)};
    items.push_back(std::move(value));
    to_wake = pop(receivers_waiting);
    return {SendStatus::sent, 1, std::nullopt};
  }

  // Takes the lock.
  SendResult<T> push_now(T&& value) {
    WaitSlotPtr to_wake;
    SendResult<T> r;
    {
      std::lock_guard lock(mutex);
      r = push(std::move(value), to_wake);
    }
    wake_one(receivers_waiting, std::move(to_wake));
    return r;
  }
};

// Counts live senders; the last one to go wakes the receiver.
template <class T>
class QueueSenderBase {
 public:
  QueueSenderBase(const QueueSenderBase& o) : state_(o.state_) { add(); }
  QueueSenderBase(QueueSenderBase&& o) noexcept : state_(std::move(o.state_)) {}
  QueueSenderBase& operator=(QueueSenderBase o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~QueueSenderBase() {
    if (!state_) return;
    std::deque<WaitSlotPtr> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) woken = QueueState<T>::take_all(state_->receivers_waiting);
    }
    wake_each(std::move(woken));
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 protected:
  explicit QueueSenderBase(std::shared_ptr<QueueState<T>> s) : state_(std::move(s)) { add(); }
  void add() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<QueueState<T>> state_;
};

}  // namespace detail

template <class T>
class QueueReceiver;
template <class T>
class BoundedSender;
template <class T>
class UnboundedSender;

template <class T>
std::pair<BoundedSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity);
template <class T>
std::pair<UnboundedSender<T>, QueueReceiver<T>> make_unbounded_queue();

template <class T>
class BoundedSender : public detail::QueueSenderBase<T> {
 public:
  // Waits while the queue is full. On a closed queue the value comes back
  // with status closed. A cancelled send throws operation_aborted and the
  // value is dropped.
  boost::asio::awaitable<SendResult<T>> send(T value) const {
    auto& st = *this->state_;
    for (;;) {
      detail::WaitSlotPtr slot;
      detail::WaitSlotPtr to_wake;
      std::optional<SendResult<T>> done;
      {
        std::lock_guard lock(st.mutex);
        if (st.closed || st.has_room()) {
          done = st.push(std::move(value), to_wake);
        } else {
          slot = std::make_shared<detail::WaitSlot>();
          st.senders_waiting.push_back(slot);
        }
      }
      if (done) {
        st.wake_one(st.receivers_waiting, std::move(to_wake));
        co_return std::move(*done);
      }
      co_await detail::wait_listed(st.mutex, st.senders_waiting, std::move(slot));
    }
  }

  // Sends without waiting: status full when there is no room.
  SendResult<T> try_send(T value) const { return this->state_->push_now(std::move(value)); }

  // send() for a thread outside the runtime (the blocking pool): blocks the
  // thread while the queue is full, which is how a blocking producer is held
  // back. On a closed queue the value comes back with status closed; when
  // `stop` is requested while waiting, with status full.
  SendResult<T> send_blocking(T value, std::stop_token stop = {}) const {
    auto& st = *this->state_;
    detail::WaitSlotPtr to_wake;
    SendResult<T> r;
    {
      std::unique_lock lock(st.mutex);
      ++st.threads_waiting;
      st.room.wait(lock, stop, [&] { return st.closed || st.has_room(); });
      --st.threads_waiting;
      if (!st.closed && !st.has_room()) return {SendStatus::full, 0, std::move(value)};
      r = st.push(std::move(value), to_wake);
    }
    st.wake_one(st.receivers_waiting, std::move(to_wake));
    return r;
  }

  std::size_t capacity() const { return this->state_->capacity; }

 private:
  friend std::pair<BoundedSender<T>, QueueReceiver<T>> make_bounded_queue<T>(std::size_t);
  using detail::QueueSenderBase<T>::QueueSenderBase;
};

template <class T>
class UnboundedSender : public detail::QueueSenderBase<T> {
 public:
  // Never waits; on a closed queue the value comes back with status closed.
  SendResult<T> send(T value) const { return this->state_->push_now(std::move(value)); }

 private:
  friend std::pair<UnboundedSender<T>, QueueReceiver<T>> make_unbounded_queue<T>();
  using detail::QueueSenderBase<T>::QueueSenderBase;
};

// The single consumer. recv() must not be awaited by two coroutines at once.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&& o) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~QueueReceiver() { drop(); }

  // The next item; nullopt once the queue is closed and drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto& st = *state_;
    for (;;) {
      detail::WaitSlotPtr slot;
      detail::WaitSlotPtr to_wake;
      RecvResult<T> r;
      {
        std::lock_guard lock(st.mutex);
        r = take(to_wake);
        if (r.status == RecvStatus::empty) {
          slot = std::make_shared<detail::WaitSlot>();
          st.receivers_waiting.push_back(slot);
        }
      }
      if (!slot) {
        st.wake_one(st.senders_waiting, std::move(to_wake));
        co_return std::move(r.value);
      }
      co_await detail::wait_listed(st.mutex, st.receivers_waiting, std::move(slot));
    }
  }

  // value, empty (nothing yet) or closed (closed and drained).
  RecvResult<T> try_recv() {
    detail::WaitSlotPtr to_wake;
    RecvResult<T> r;
    {
      std::lock_guard lock(state_->mutex);
      r = take(to_wake);
    }
    state_->wake_one(state_->senders_waiting, std::move(to_wake));
    return r;
  }

  // Refuses further sends and wakes waiting senders; what is queued can
  // still be received.
  void close() {
    std::deque<detail::WaitSlotPtr> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      woken = detail::QueueState<T>::take_all(state_->senders_waiting);
      state_->notify_threads();
    }
    detail::wake_each(std::move(woken));
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  friend std::pair<BoundedSender<T>, QueueReceiver<T>> make_bounded_queue<T>(std::size_t);
  friend std::pair<UnboundedSender<T>, QueueReceiver<T>> make_unbounded_queue<T>();
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

  // With the lock held; `to_wake` is the sender to wake_one() after
  // unlocking.
  RecvResult<T> take(detail::WaitSlotPtr& to_wake) {
    auto& st = *state_;
    if (!st.items.empty()) {
      RecvResult<T> r{RecvStatus::value, std::move(st.items.front()), 0};
      st.items.pop_front();
      to_wake = detail::QueueState<T>::pop(st.senders_waiting);
      st.notify_threads();
      return r;
    }
    if (st.shut()) return {RecvStatus::closed, std::nullopt, 0};
    return {RecvStatus::empty, std::nullopt, 0};
  }

  void drop() {
    if (!state_) return;
    std::deque<T> discarded;  // destroyed outside the lock
    std::deque<detail::WaitSlotPtr> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      discarded.swap(state_->items);
      woken = detail::QueueState<T>::take_all(state_->senders_waiting);
      state_->notify_threads();
    }
    detail::wake_each(std::move(woken));
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<BoundedSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("bounded queue capacity must be at least 1");
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {BoundedSender<T>(state), QueueReceiver<T>(state)};
}

template <class T>
std::pair<UnboundedSender<T>, QueueReceiver<T>> make_unbounded_queue() {
  auto state = std::make_shared<detail::QueueState<T>>(0);
  return {UnboundedSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace corvanta::runtime
