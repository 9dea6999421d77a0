#pragma once
// AsyncMutex: a mutex that suspends the coroutine instead of the thread, for
// state held across a co_await. It is a semaphore of one permit: waiters get
// the lock in the order they asked (unlock hands it straight to the first
// waiter; nobody barges in).

#include <optional>
#include <utility>

#include "corvanta/runtime/semaphore.h"

namespace corvanta::runtime {

class AsyncMutex {
 public:
  // Owns the lock; releasing or destroying it unlocks.
  class Guard {
   public:
    Guard() = default;
    void release() { permit_.release(); }
    bool owns_lock() const { return permit_.held(); }

   private:
    friend class AsyncMutex;
    explicit Guard(Semaphore::Permit permit) : permit_(std::move(permit)) {}
    Semaphore::Permit permit_;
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
  Semaphore permit_{1};
};

}  // namespace corvanta::runtime
