#pragma once
// The request router: turns one request of an authenticated connection into
// its one response. Each request goes to the handler of its kind's family
// (the schema says which family a kind belongs to); a family whose subsystem
// this daemon does not carry yet answers with the error that names it.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::routing {

// Who sent a request: whether the connection's token is the full one
// ("*"), and its sign-in, the token itself (as a digest), which the
// terminals it starts belong to. The same token signing in again is the
// same sign-in.
struct Caller {
  bool full_token = false;
  std::string sign_in;
};

// Answers `request` of `caller`. Exactly one response per call; handler failures come back as `Error`
// responses, never as exceptions. The request's paths are resolved first
// (routing/paths.h): a path the token may not name is refused before its
// handler runs. Handlers run on the blocking pool and may block; the calling
// coroutine resumes on its own executor.
boost::asio::awaitable<protocol::WsResponse> route_request(protocol::WsRequest request,
                                                           std::shared_ptr<DaemonState> state, Caller caller);

// Whether the family has a handler in this daemon; every request kind of a
// family without one is answered "not available".
bool serves_family(protocol::Family family);

}  // namespace corvanta::daemon::routing
