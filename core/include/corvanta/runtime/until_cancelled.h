#pragma once
// Races an operation against a cancellation token: whichever finishes first
// ends the other. The operation is cancelled through Asio's per-operation
// cancellation, which the channels, timers and sockets of the runtime honour,
// and is awaited to its end before the race returns, so nothing it owns
// outlives the call.

#include "corvanta/runtime/cancellation.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace corvanta::runtime {

namespace detail {
// True when `op` completed (even if the token was cancelled meanwhile).
boost::asio::awaitable<bool> race(boost::asio::awaitable<void> op, CancellationToken token);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// op's result, or nullopt when `token` was cancelled first. A result that op
// produced as the token fired is kept, never dropped (a received item, a
// sent value). op's exceptions are rethrown; so is operation_aborted when
// the awaiting coroutine itself is cancelled.
template <class T>
boost::asio::awaitable<std::optional<T>> until_cancelled(boost::asio::awaitable<T> op, CancellationToken token) {
  std::optional<T> out;
  co_await detail::race(detail::store_result(std::move(op), out), std::move(token));
  co_return out;
}

// For an operation without a result: true when it completed, false when the
// token was cancelled first.
inline boost::asio::awaitable<bool> until_cancelled(boost::asio::awaitable<void> op, CancellationToken token) {
  return detail::race(std::move(op), std::move(token));
}

}  // namespace corvanta::runtime
