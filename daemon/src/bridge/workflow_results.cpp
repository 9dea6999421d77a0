// Workflow and canvas results: the front end's reports on what the
// orchestrator asked of it, handed to the pending request of their id.

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/workflow_results.h"
#include "handlers/chat/bridges.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;

protocol::WsResponse handle_workflow_results(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::WorkflowResult:
      return with<RequestKind::WorkflowResult>(
          request, [&](const auto& report) { return handlers::chat::handle_workflow_result(state, report); });
    case RequestKind::CanvasMutationResult:
      return with<RequestKind::CanvasMutationResult>(
          request, [&](const auto& report) { return handlers::chat::handle_canvas_mutation_result(state, report); });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
