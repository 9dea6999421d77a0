// The WebSocket server's own requests: the connection loop answers
// authentication, subscriptions and replay itself; the router answers Ping
// and Shutdown.

#include <chrono>

#include <fmt/format.h>

#include "corvanta/log/log.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/server.h"
#include "corvanta/protocol/startup.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/runtime/exit.h"
#include "routing/handlers.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::routing {
using protocol::RequestKind;
using protocol::WsResponse;

namespace {

WsResponse ping() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return WsResponse{{protocol::ResponseKind::Pong,
                     protocol::PongData{std::chrono::duration_cast<std::chrono::seconds>(now).count()}}};
}

// Answers at once; the daemon's exit hook ends the process once the answer
// has had time to reach the client.
WsResponse shutdown(const DaemonState& state) {
  log::logger(kLogTarget).info("Shutdown requested");
  runtime::exit_after_answer(state.exit_process);
  return protocol::ok_response("Shutting down");
}

}  // namespace

// A request that the connection loop answers itself; one that gets here
// was passed on by mistake and changes nothing.
WsResponse connection_level(RequestKind kind) {
  return protocol::error_response(
      400, fmt::format("{} is handled at connection level", protocol::request_variant_name(kind)), false);
}

WsResponse handle_server(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::Ping: return ping();
    case RequestKind::Shutdown: return shutdown(state);
    // a second `Authenticate`: the connection keeps the identity it has
    case RequestKind::Authenticate:
    case RequestKind::Subscribe:
    case RequestKind::Unsubscribe:
    case RequestKind::ResumeEvents: return connection_level(request.kind);
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::routing
