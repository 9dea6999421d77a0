#pragma once
// The WebSocket server: the daemon's only entry for clients of the
// WebSocket API. It admits at most 50 signed-in connections at a time, and
// beside them two small pools of connections not signed in yet, which can
// never take a signed-in place: those in their upgrade, and those upgraded
// and waiting to sign in. Each runs the handshake (refused when its Origin
// is a web page's that is not admitted), `Authenticate` first, then
// the request loop, on a coroutine of its own, with a writer and an event
// forwarder beside it. A connection signed in with a JSON Web Token ends
// when its token does.
//
//   ws_server::WsServer server(io, "127.0.0.1", 63210, auth, state);  // throws on bind failure
//   server.start();
//
// Asio and Beast stay in this module's sources; this header only needs
// awaitable.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/auth.h"
#include "corvanta/protocol/envelope.h"
#include "routing/router.h"

namespace boost::asio {
class io_context;
}

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::ws_server {

// Connections signed in at once; while they are all taken a new one is
// closed at accept, unanswered.
inline constexpr std::size_t kMaxConnections = 50;
// Connections in their upgrade (from accept until the upgrade request is
// answered), beside the others. When all are taken, a new one closes the
// one that has been at it longest: a client that opens sockets and says
// nothing cannot keep the window out.
inline constexpr std::size_t kMaxUpgradingConnections = 64;
// Connections upgraded with an admitted Origin (or none) and not signed in
// yet, beside the signed-in ones. When all are taken, a newly upgraded one
// closes the one that has waited longest for Authenticate. An upgrade
// refused for its Origin, or failed, never takes a place here: a web page
// cannot push the window's waiting connection out.
inline constexpr std::size_t kMaxPendingConnections = 16;
// Frames waiting for a connection's writer: answers and forwarded events.
inline constexpr std::size_t kOutboundQueueCapacity = 256;
// Bytes those frames may hold. Past either bound the oldest queued events
// are dropped, so a client that stops reading pins no more than this.
inline constexpr std::size_t kOutboundQueueBytes = 8 * 1024 * 1024;
// A message may be up to 64 MiB, sent in frames of at most 16 MiB each.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;
// The first message, before Authenticate succeeded: far above any
// Authenticate, far below what an unknown client may make the daemon hold.
inline constexpr std::size_t kMaxFirstMessageBytes = 64 * 1024;
// A connection whose socket accepts no byte of a pending write for this
// long is closed.
inline constexpr std::chrono::seconds kWriteStallTimeout{60};
// The setting that replaces kWriteStallTimeout: whole seconds, at least 1.
inline constexpr const char* kWriteStallVariable = "CORVANTA_WS_WRITE_STALL_SECS";
// The first message must arrive this long after the handshake. The window
// and the tools sign in within milliseconds; a connection that says nothing
// gives its pending place back soon.
inline constexpr std::chrono::seconds kAuthTimeout{5};
// The upgrade request must be read and answered within this time.
inline constexpr std::chrono::seconds kHandshakeTimeout{5};

// The only origins a handshake may name (an Origin is what a browser sends
// for a web page; the command-line tools and scripts send none and are
// admitted): the desktop web view in its three forms and the front end's
// development server. Their answer carries Access-Control-Allow-Origin; a
// handshake naming any other origin is refused with 403.
inline constexpr const char* kAdmittedOrigins[] = {
    "corvanta://localhost",
    "http://localhost:5173",
    "http://corvanta.localhost",
    "https://corvanta.localhost",
};

// The setting that admits more origins (separated by spaces or commas): a
// front end served from elsewhere, such as the browser tests' bridge host.
inline constexpr const char* kAdmittedOriginsVariable = "CORVANTA_WS_ORIGINS";

// Whether a handshake's Origin value is one of kAdmittedOrigins or of
// `more`: non-empty, tab or printable ASCII only, equal byte for byte.
bool origin_admitted(std::string_view origin, std::span<const std::string> more = {});

// The request router: one response per request, told who sent it (whether
// the connection's token is the full one, "*", and its sign-in). The
// server catches what it throws and answers Error 500 instead.
using Router = std::function<boost::asio::awaitable<protocol::WsResponse>(
    protocol::WsRequest, std::shared_ptr<DaemonState>, routing::Caller)>;

struct ServerLimits {
  std::size_t max_connections = kMaxConnections;
  std::size_t max_upgrading = kMaxUpgradingConnections;
  std::size_t max_pending = kMaxPendingConnections;
  // admitted beside kAdmittedOrigins
  std::vector<std::string> more_origins;
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
  std::chrono::milliseconds auth_timeout = kAuthTimeout;
  std::chrono::milliseconds write_stall_timeout = kWriteStallTimeout;
  std::size_t outbound_frames = kOutboundQueueCapacity;
  std::size_t outbound_bytes = kOutboundQueueBytes;
};

// The defaults with the settings of the environment applied
// (kWriteStallVariable, kAdmittedOriginsVariable); a value that does not
// read is logged and ignored.
ServerLimits limits_from_environment();

class WsServer {
 public:
  // Binds ip:port (port 0: any free port). The event channel and the replay
  // log are the state's. Throws std::system_error with the bind error, or
  // std::invalid_argument when `ip` is not an IP address. Without a router,
  // requests go to routing::route_request.
  WsServer(boost::asio::io_context& io, const std::string& ip, std::uint16_t port,
           std::shared_ptr<const auth::AuthConfig> auth, std::shared_ptr<DaemonState> state, Router router = {},
           ServerLimits limits = {});
  // Stops accepting and closes every open connection.
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t port() const;
  // Starts the accept loop.
  void start();
  // Closes the listener and every open connection; idempotent.
  void stop();
  // After stop(): waits until every coroutine of every connection has
  // ended; false when some still run after `timeout`. Call it before the
  // runtime stops, so that no connection is left suspended on the event
  // channel when the io_context goes away. Not from a runtime thread.
  bool wait_stopped(std::chrono::milliseconds timeout);
  // Connections open now, signed in or not, from acceptance until their end.
  std::size_t active_connections() const;
  // Of them, the signed-in ones.
  std::size_t signed_in_connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The first `n` characters of a UTF-8 text (whole when shorter), never
// cutting inside a character: request ids as log lines show them.
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace corvanta::daemon::ws_server
