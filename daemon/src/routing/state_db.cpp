// The state databases behind sessions: the session tree.

#include "corvanta/protocol/families.h"
#include "corvanta/protocol/state_db.h"
#include "routing/handlers.h"
#include "sessions/sessions.h"

namespace corvanta::daemon::routing {
using protocol::RequestKind;
using protocol::WsResponse;

// Answers GetSessionTree by taking the typed record out of the request and handing it to
// sessions::session_tree; a request whose record does not match gets the 400 of mismatched_data,
// and other kinds are answered as not available.
WsResponse handle_state_db(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::GetSessionTree: {
      const auto* data = protocol::record_of<RequestKind::GetSessionTree>(request);
      if (data == nullptr) return mismatched_data(request.kind);
      return sessions::session_tree(state, *data);
    }
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::routing
