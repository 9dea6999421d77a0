#pragma once
// The blocking pool: threads for work that blocks (SQLite, git, file walks,
// curl, scripts), kept away from the runtime's worker threads. It grows on
// demand up to a limit and lets threads go after they sit idle.

#include "corvanta/runtime/detail/wait.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace corvanta::runtime {

class BlockingPool {
 public:
  static constexpr std::size_t default_max_threads = 512;
  static constexpr std::chrono::milliseconds default_idle_timeout{10'000};

  explicit BlockingPool(std::size_t max_threads = default_max_threads,
                        std::chrono::milliseconds idle_timeout = default_idle_timeout);
  // Runs what is queued, then waits for every thread to end.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues one job. A new thread starts when no idle thread can take it and
  // the limit allows; otherwise the job waits for a free thread. Throws
  // std::runtime_error after shutdown().
  void submit(std::function<void()> job);

  // Stops taking jobs, lets queued and running jobs finish and waits for all
  // threads to end. Idempotent.
  void shutdown();
  // shutdown() that waits at most `limit`; false when jobs still run then
  // (the caller abandons them: it must not let the program's exit handlers
  // and static objects go under them).
  bool shutdown_for(std::chrono::milliseconds limit);

  std::size_t thread_count() const;
  std::size_t idle_count() const;
  std::size_t max_threads() const { return max_threads_; }
  // The jobs queued since the pool was made: what a piece of work costs in
  // trips to the pool, for tests and benchmarks that count them.
  std::uint64_t jobs_submitted() const;

  // Waits until at most n threads are left or the timeout passes; returns
  // whether the count was reached.
  bool wait_for_thread_count(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void worker();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  mutable std::condition_variable exit_cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::uint64_t submitted_ = 0;
  bool stopping_ = false;
};

// The process-wide blocking pool (512 threads at most, 10 s idle timeout),
// created on first use and never destroyed. A program ends it with
// shutdown_for() before it exits: a job still running while static objects
// and the libraries' exit handlers go would use what they free.
BlockingPool& blocking_pool();

namespace detail {
template <class F>
struct BlockingCall {
  using result = std::invoke_result_t<F&>;
};
template <class F>
requires std::is_invocable_v<F&, std::stop_token>
struct BlockingCall<F> {
  using result = std::invoke_result_t<F&, std::stop_token>;
};
}  // namespace detail

// What spawn_blocking(fn) yields: fn's result by value.
template <class F>
using blocking_result_t = std::decay_t<typename detail::BlockingCall<F>::result>;

// Runs fn() on `pool` and resumes the awaiting coroutine on its own executor
// with fn's result; an exception thrown by fn is rethrown to the awaiter.
// Cancelling the awaiter does not stop fn: it runs to its end and its result
// is dropped. The job belongs to the awaiter's execution context: that
// context, when it is destroyed (a Runtime going), requests a stop and waits
// for the job's end before it destroys the awaiting coroutine. A job that may
// run long takes a std::stop_token, fn(stop), and returns early once a stop
// is requested.
template <class F>
boost::asio::awaitable<blocking_result_t<F>> spawn_blocking(BlockingPool& pool, F fn) {
  using R = blocking_result_t<F>;
  struct Shared {
    explicit Shared(F f) : fn(std::move(f)) {}
    F fn;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr error;
    detail::WaitSlotPtr done = std::make_shared<detail::WaitSlot>();
  };
  auto shared = std::make_shared<Shared>(std::move(fn));
  detail::ContextJob counted(co_await boost::asio::this_coro::executor);
  // moved, not copied: a copy left in this frame would hold the count for
  // as long as the frame lives, and the context waits for the count first
  pool.submit([shared, counted = std::move(counted)]() mutable {
    try {
      auto call = [&]() -> decltype(auto) {
        if constexpr (std::is_invocable_v<F&, std::stop_token>)
          return shared->fn(counted.stop_token());
        else
          return shared->fn();
      };
      if constexpr (std::is_void_v<R>) {
        call();
      } else {
        shared->result.emplace(call());
      }
    } catch (...) {
      shared->error = std::current_exception();
    }
    shared->done->wake();
    // fn's captures go before the job counts as ended: the context (and
    // what they may refer to) can go at once after that
    shared.reset();
    counted.end();
  });
  co_await detail::wait(shared->done);
  if (shared->error) std::rethrow_exception(shared->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*shared->result);
}

// spawn_blocking on the process-wide pool.
template <class F>
boost::asio::awaitable<blocking_result_t<F>> spawn_blocking(F fn) {
  return spawn_blocking(blocking_pool(), std::move(fn));
}

}  // namespace corvanta::runtime
