#include "corvanta/runtime/blocking.h"

#include <stdexcept>
#include <thread>

#include "corvanta/runtime/signal_stack.h"

namespace corvanta::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) throw std::runtime_error("blocking pool is shut down");
  jobs_.push_back(std::move(job));
  ++submitted_;
  // Idle threads that are already woken but have not yet taken a job are
  // still counted idle; start a thread only when the queue outgrows them.
  if (jobs_.size() > idle_ && threads_ < max_threads_) {
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { worker(); }).detach();
    } catch (...) {
      lock.lock();
      --threads_;
      exit_cv_.notify_all();
      if (threads_ == 0) throw;  // nobody could ever run the queued job
      return;                    // a running thread will get to it
    }
    return;
  }
  lock.unlock();
  work_cv_.notify_one();
}

void BlockingPool::worker() {
  const SignalStack alt;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      // a job's exception must not take the process down; spawn_blocking
      // catches its own, this covers bare submit() callers
      try {
        job();
      } catch (...) {
      }
      job = nullptr;  // destroy captures outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = work_cv_.wait_for(lock, idle_timeout_, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) break;  // idle for too long: let the thread go
  }
  --threads_;
  // notify under the lock: the pool may be destroyed as soon as it is released
  exit_cv_.notify_all();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_cv_.notify_all();
  exit_cv_.wait(lock, [this] { return threads_ == 0; });
}

bool BlockingPool::shutdown_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_cv_.notify_all();
  return exit_cv_.wait_for(lock, limit, [this] { return threads_ == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::uint64_t BlockingPool::jobs_submitted() const {
  std::lock_guard lock(mutex_);
  return submitted_;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

bool BlockingPool::wait_for_thread_count(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return exit_cv_.wait_for(lock, timeout, [&] { return threads_ <= n; });
}

BlockingPool& blocking_pool() {
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

}  // namespace corvanta::runtime
