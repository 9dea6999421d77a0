// Projects, plans, blueprints, designs and configuration: each kind goes to
// its handler folder; the kinds not built yet answer "not available".

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;

protocol::WsResponse handle_projects(const protocol::WsRequest& request, DaemonState& state) {
  (void)state;
  switch (request.kind) {
    default:
      return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
