// The handshake: every client version is compatible; the version is only
// logged.

#include "corvanta/log/log.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/startup.h"
#include "routing/handlers.h"

namespace corvanta::daemon::routing {
using protocol::RequestKind;
using protocol::WsResponse;

namespace {

// The daemon's version, as the handshake reports it.
constexpr const char* kServerVersion = CORVANTA_VERSION;

}  // namespace

WsResponse handle_startup(const protocol::WsRequest& request, DaemonState&) {
  if (request.kind != RequestKind::Handshake) return protocol::not_available_response(request.kind);
  const auto* data = protocol::record_of<RequestKind::Handshake>(request);
  if (data == nullptr) return mismatched_data(request.kind);
  log::logger("corvanta_daemon::handlers::misc::auth").info("Handshake from client v{}", data->client_version);
  return WsResponse{{protocol::ResponseKind::HandshakeResult, protocol::HandshakeResultData{kServerVersion, true}}};
}

}  // namespace corvanta::daemon::routing
