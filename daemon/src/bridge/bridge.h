#pragma once
// The request router: turns one request of an authenticated connection into
// its one response. Each request kind has its own arm: the handler of the
// kind's family, an answer of the router's own, or, for a family whose
// subsystem this daemon does not carry yet, an error that says so.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::bridge {

// Answers `request`. Exactly one response per call; handler failures come
// back as `Error` responses, never as exceptions. Runs on the calling
// connection's executor; blocking work goes to the blocking pool.
boost::asio::awaitable<protocol::WsResponse> route_request(protocol::WsRequest request,
                                                           std::shared_ptr<DaemonState> state);

}  // namespace corvanta::daemon::bridge
