// Workflow and canvas results: the front end's reports on what the
// orchestrator asked of it, handed to the pending request of their id.

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"
#include "handlers/chat/bridges.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;

protocol::WsResponse handle_workflow_results(const protocol::WsRequest& request, DaemonState& state) {
  const auto* data = request.get_if<json::Value>();
  switch (request.kind) {
    case RequestKind::WorkflowResult:
      if (data == nullptr) return mismatched_data(request.kind);
      return handlers::chat::handle_workflow_result(state, *data);
    case RequestKind::CanvasMutationResult:
      if (data == nullptr) return mismatched_data(request.kind);
      return handlers::chat::handle_canvas_mutation_result(state, *data);
    default:
      return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
