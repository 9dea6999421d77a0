// Tasks, agent workers and mission control: only fixed acknowledgements so
// far. They act on nothing: the agent and the task stay as they are.

#include <fmt/format.h>

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/tasks.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::WsResponse;

namespace {

WsResponse stop_agent(const protocol::WsRequest& request) {
  const auto* data = protocol::record_of<RequestKind::StopAgent>(request);
  if (data == nullptr) return mismatched_data(request.kind);
  return protocol::ok_response(fmt::format("Agent {} stopped", data->agent_id));
}

// The scope fields (`model_override`, `system_prompt`, `tools_allowed`,
// `focus_paths`) are not kept anywhere; only the task id is answered.
WsResponse update_task_scope(const protocol::WsRequest& request) {
  const auto* data = protocol::record_of<RequestKind::UpdateTaskScope>(request);
  if (data == nullptr) return mismatched_data(request.kind);
  return protocol::ok_response(fmt::format("Task {} scope updated", data->task_id));
}

}  // namespace

WsResponse handle_tasks(const protocol::WsRequest& request, DaemonState&) {
  switch (request.kind) {
    case RequestKind::StopAgent: return stop_agent(request);
    case RequestKind::UpdateTaskScope: return update_task_scope(request);
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
