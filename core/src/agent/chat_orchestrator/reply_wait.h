#pragma once
// A bounded wait for the one answer of a reply queue.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/queue.h"
#include "corvanta/runtime/until_cancelled.h"

namespace corvanta::agent::chat_orchestrator::arms {

// The answer; nullopt inside when every sender went away unanswered;
// nullopt outside when `limit` passed first.
template <class T>
boost::asio::awaitable<std::optional<std::optional<T>>> recv_within(runtime::QueueReceiver<T>& rx,
                                                                    std::chrono::seconds limit) {
  runtime::CancellationToken deadline;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(limit);
  // the handler owns its copy of the token: it may run after this frame is gone
  timer.async_wait([deadline](const boost::system::error_code& ec) {
    if (!ec) deadline.cancel();
  });
  auto race = runtime::until_cancelled(rx.recv(), deadline);
  auto got = co_await std::move(race);
  timer.cancel();
  co_return got;
}

}  // namespace corvanta::agent::chat_orchestrator::arms
