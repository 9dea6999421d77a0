#include "corvanta/runtime/until_cancelled.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace corvanta::runtime::detail {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> mark_done(asio::awaitable<void> op, bool& done) {
  co_await std::move(op);
  done = true;
}

}  // namespace

asio::awaitable<bool> race(asio::awaitable<void> op, CancellationToken token) {
  // both branches on one strand: when both end at once, the group's
  // cancellation of the one must not run while the other clears its slot
  auto ex = asio::make_strand(co_await asio::this_coro::executor);
  bool done = false;
  // wait_for_one, not the `||` operator's wait_for_one_success: an operation
  // that fails must end the race at once, not wait for the token
  auto [order, op_error, token_error] = co_await asio::experimental::make_parallel_group(
                                            asio::co_spawn(ex, mark_done(std::move(op), done), asio::deferred),
                                            asio::co_spawn(ex, token.cancelled(), asio::deferred))
                                            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (done) co_return true;
  if (order[0] == 0 && op_error) std::rethrow_exception(op_error);
  // the token's wait ended without the token: the awaiting coroutine was cancelled
  if (token_error && !token.is_cancelled()) std::rethrow_exception(token_error);
  co_return false;
}

}  // namespace corvanta::runtime::detail
