#pragma once
// Semaphore: a count of permits that coroutines wait for without holding a
// thread. Waiters get permits in the order they asked; a released permit
// goes straight to the first waiter, so nobody barges in.

#include "corvanta/runtime/detail/wait.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace corvanta::runtime {

class Semaphore {
 public:
  // One permit; releasing or destroying it gives the permit back.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (s_) std::exchange(s_, nullptr)->give_back();
    }
    bool held() const { return s_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* s) : s_(s) {}
    Semaphore* s_ = nullptr;
  };

  explicit Semaphore(std::size_t permits) : available_(permits) {}
  // Must outlive every permit and every waiter.
  ~Semaphore() = default;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Suspends until a permit is ours. A cancelled acquire() throws
  // operation_aborted and takes no permit.
  boost::asio::awaitable<Permit> acquire();
  std::optional<Permit> try_acquire();
  // Permits not held by anyone.
  std::size_t available() const;

 private:
  void give_back();

  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<detail::WaitSlotPtr> waiters_;
};

}  // namespace corvanta::runtime
