/*
 * Wraps a permit from permit_ in a Guard: lock() suspends the coroutine for it, try_lock() returns
 * nullopt instead.
 */
#include "corvanta/runtime/async_mutex.h"

namespace corvanta::runtime {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { co_return Guard(co_await permit_.acquire()); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  auto permit = permit_.try_acquire();
  if (!permit) return std::nullopt;
  return Guard(std::move(*permit));
}

}  // namespace corvanta::runtime
