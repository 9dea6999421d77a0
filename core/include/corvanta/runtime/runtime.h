#pragma once
// The asynchronous runtime: one io_context run by a fixed set of worker
// threads. Blocking work does not belong here; see blocking.h.

#include <cstddef>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace corvanta::runtime {

class Runtime {
 public:
  // worker_threads 0 means one per logical processor the process may run
  // on: its affinity mask, within its cgroup's CPU quota.
  explicit Runtime(std::size_t worker_threads = 0);
  // Stops and joins; then requests a stop of the blocking jobs its
  // coroutines wait for (spawn_blocking) and waits for their end, and
  // destroys every coroutine still queued or parked here without resuming
  // it. A job that never ends holds the destruction up: give long jobs the
  // stop token.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context every task of this runtime runs on. It does not run out
  // of work while started: run() returns only after stop().
  boost::asio::io_context& context();

  std::size_t worker_count() const { return worker_count_; }

  // Starts the worker threads; a second call does nothing.
  void start();
  // Asks every worker to return as soon as its current handler is done.
  // Pending tasks stay queued; safe from any thread, including a worker.
  void stop();
  // Waits for the workers to return. Must not be called from a worker.
  void join();
  // True while workers are started and not yet joined.
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t worker_count_;
};

}  // namespace corvanta::runtime
