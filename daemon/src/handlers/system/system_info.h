#pragma once
// GetSystemInfo as a coroutine: the 200 ms between its two processor samples
// is a timer on the runtime, so that a request holds no thread while it
// waits. The blocking reads (procfs, the session count) run on the blocking
// pool.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::system {

// SystemInfo: version, platform, processor load over 200 ms, memory, the
// machine's uptime and the orchestration sessions running, paused or
// recovering. A figure that cannot be read is 0; never an Error.
boost::asio::awaitable<protocol::WsResponse> handle_get_system_info(std::shared_ptr<DaemonState> state);

}  // namespace corvanta::daemon::handlers::system
