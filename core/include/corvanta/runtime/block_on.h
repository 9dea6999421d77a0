#pragma once
// Runs one coroutine on a runtime and waits for it from a thread outside the
// runtime (main, tests). Its result or exception comes back here.

#include "corvanta/runtime/runtime.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <optional>

namespace corvanta::runtime {

// Must not be called from one of the runtime's own workers: it would wait
// for work that only that worker could run.
template <class T>
T block_on(Runtime& rt, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(rt.context(), std::move(task), boost::asio::use_future).get();
}

// The same on the runtime's io_context (a handler on the blocking pool holds
// only that).
template <class T>
T block_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
}

// Runs the coroutine on a private loop on this thread, to its end: for a
// thread of the blocking pool that must wait on an asynchronous lock (a
// catalogue's, an orchestrator's) while the runtime's threads stay free.
template <class T>
T run_here(boost::asio::awaitable<T> task) {
  boost::asio::io_context loop;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace corvanta::runtime
