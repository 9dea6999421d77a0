// The autopilot's requests, a part of the tasks family's arm.

#include "corvanta/protocol/families.h"
#include "corvanta/protocol/tasks.h"
#include "handlers/autopilot/autopilot.h"
#include "routing/handlers.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::routing {
using protocol::RequestKind;
using protocol::WsResponse;
namespace autopilot = handlers::autopilot;

// Dispatches on the request's kind to one of five autopilot handlers and returns that handler's
// response unchanged. The registry is tested before the kind, so without one even a start, which
// is passed the whole state, is answered as not available.
WsResponse handle_autopilot(const protocol::WsRequest& request, DaemonState& state) {
  if (!state.autopilot_registry) return protocol::not_available_response(request.kind);
  // Bound only after the null test above, since dereferencing an empty pointer would be undefined;
  // resume and status use this reference.
  autopilot::AutopilotRegistry& registry = *state.autopilot_registry;
  switch (request.kind) {
    case RequestKind::StartAutopilot:
      // The kind appears twice, as case label and as template argument, and the two must agree
      // when a case is added.
      return with<RequestKind::StartAutopilot>(
          request, [&](const auto& d) { return autopilot::handle_start_autopilot(state, d.session_id, d.config); });
    case RequestKind::PauseAutopilot:
      return with<RequestKind::PauseAutopilot>(
          request, [&](const auto& d) { return autopilot::handle_pause_autopilot(state, d.session_id); });
    case RequestKind::ResumeAutopilot:
      // Resume gets just the registry, while start, pause and stop get the daemon state.
      return with<RequestKind::ResumeAutopilot>(
          request, [&](const auto& d) { return autopilot::handle_resume_autopilot(registry, d.session_id); });
    case RequestKind::StopAutopilot:
      return with<RequestKind::StopAutopilot>(
          request, [&](const auto& d) { return autopilot::handle_stop_autopilot(state, d.session_id); });
    case RequestKind::GetAutopilotStatus:
      return with<RequestKind::GetAutopilotStatus>(
          request, [&](const auto& d) { return autopilot::handle_get_autopilot_status(registry, d.session_id); });
    // A kind without a case here gets the same answer as a missing registry.
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::routing
