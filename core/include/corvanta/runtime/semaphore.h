#pragma once
// Semaphore: a count of permits that coroutines wait for without holding a
// thread. Waiters get permits in the order they asked; a released permit
// goes straight to the first waiter, so nobody barges in. A semaphore may be
// closed: from then on nobody gets a permit, and whoever waits is told so.

#include "corvanta/runtime/detail/wait.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace corvanta::runtime {

// What acquire() throws once the semaphore is closed.
class SemaphoreClosed : public std::runtime_error {
 public:
  SemaphoreClosed() : std::runtime_error("semaphore closed") {}
};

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
  // operation_aborted and takes no permit; on a closed semaphore, or when it
  // is closed during the wait, it throws SemaphoreClosed.
  boost::asio::awaitable<Permit> acquire();
  // None while no permit is free, and always once closed.
  std::optional<Permit> try_acquire();
  // Permits not held by anyone.
  std::size_t available() const;

  // Refuses every acquire from now on and wakes every waiter with
  // SemaphoreClosed. Permits already held stay valid until released.
  // Closing twice is harmless.
  void close();
  bool is_closed() const;

 private:
  struct Waiter {
    detail::WaitSlotPtr slot = std::make_shared<detail::WaitSlot>();
    bool refused = false;  // woken by close(), not handed a permit
  };

  void give_back();

  mutable std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace corvanta::runtime
