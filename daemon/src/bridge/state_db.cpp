// The state databases behind sessions: the session tree.

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/state_db.h"
#include "sessions/sessions.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::WsResponse;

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

}  // namespace corvanta::daemon::bridge
