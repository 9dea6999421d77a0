#pragma once
// Runs one coroutine on a runtime and waits for it from a thread outside the
// runtime (main, tests). Its result or exception comes back here.

#include "corvanta/runtime/runtime.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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

}  // namespace corvanta::runtime
