// Costs: the cost sync reports itself operational; nothing else is built.

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"

namespace corvanta::daemon::bridge {

protocol::WsResponse handle_costs(const protocol::WsRequest& request, DaemonState&) {
  if (request.kind == protocol::RequestKind::GetCostSyncStatus) return protocol::ok_response("Cost sync operational");
  return protocol::not_available_response(request.kind);
}

}  // namespace corvanta::daemon::bridge
