// The comms relay: typing indicators are acknowledged; nothing is relayed
// yet.

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"

namespace corvanta::daemon::bridge {

protocol::WsResponse handle_comms(const protocol::WsRequest& request, DaemonState&) {
  if (request.kind == protocol::RequestKind::CommsTyping) return protocol::ok_response("Typing relayed");
  return protocol::not_available_response(request.kind);
}

}  // namespace corvanta::daemon::bridge
