#pragma once
// AsyncMutex: a mutex that suspends the coroutine instead of the thread, for
// state held across a co_await. Waiters get the lock in the order they asked
// (unlock hands it straight to the first waiter; nobody barges in).

#include "corvanta/runtime/detail/wait.h"

#include <deque>
#include <mutex>
#include <optional>

namespace corvanta::runtime {

class AsyncMutex {
 public:
  // Owns the lock; releasing or destroying it unlocks.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  // Must not be destroyed while locked or waited on.
  ~AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends until the lock is ours. A cancelled lock() throws
  // operation_aborted and leaves the queue without taking the lock.
  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<detail::WaitSlotPtr> waiters_;
};

}  // namespace corvanta::runtime
