// Tasks, agent workers and mission control: the task board (handlers/tasks)
// and the fixed acknowledgement of StopAgent, which acts on nothing.

#include <fmt/format.h>

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/tasks.h"
#include "handlers/tasks/tasks.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::WsResponse;
namespace tasks = handlers::tasks;

namespace {

// Calls `f` with the request's record, or refuses data of another kind.
template <RequestKind K, class F>
WsResponse with(const protocol::WsRequest& request, F f) {
  const auto* data = protocol::record_of<K>(request);
  if (data == nullptr) return mismatched_data(request.kind);
  return f(*data);
}

}  // namespace

WsResponse handle_tasks(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::StopAgent:
      return with<RequestKind::StopAgent>(
          request, [](const auto& d) { return protocol::ok_response(fmt::format("Agent {} stopped", d.agent_id)); });
    case RequestKind::ListTasks:
      return with<RequestKind::ListTasks>(request, [&](const auto& d) { return tasks::handle_list_tasks(state, d); });
    case RequestKind::GetTask:
      return with<RequestKind::GetTask>(request, [&](const auto& d) { return tasks::handle_get_task(state, d.task_id); });
    case RequestKind::CreateTask:
      return with<RequestKind::CreateTask>(request, [&](const auto& d) { return tasks::handle_create_task(state, d); });
    case RequestKind::UpdateTask:
      return with<RequestKind::UpdateTask>(request, [&](const auto& d) { return tasks::handle_update_task(state, d); });
    case RequestKind::DeleteTask:
      return with<RequestKind::DeleteTask>(request,
                                           [&](const auto& d) { return tasks::handle_delete_task(state, d.task_id); });
    case RequestKind::UpdateTaskScope:
      return with<RequestKind::UpdateTaskScope>(request,
                                                [&](const auto& d) { return tasks::handle_update_task_scope(state, d); });
    case RequestKind::AddTaskDependency:
      return with<RequestKind::AddTaskDependency>(request, [&](const auto& d) {
        return tasks::handle_add_task_dependency(state, d.task_id, d.depends_on_task_id);
      });
    case RequestKind::RemoveTaskDependency:
      return with<RequestKind::RemoveTaskDependency>(request, [&](const auto& d) {
        return tasks::handle_remove_task_dependency(state, d.task_id, d.depends_on_task_id);
      });
    case RequestKind::GetTaskDependencies:
      return with<RequestKind::GetTaskDependencies>(
          request, [&](const auto& d) { return tasks::handle_get_task_dependencies(state, d.task_id); });
    case RequestKind::GetTaskAuditLog:
      return with<RequestKind::GetTaskAuditLog>(
          request, [&](const auto& d) { return tasks::handle_get_task_audit_log(state, d.task_id); });
    case RequestKind::GetHandoverLog:
      return with<RequestKind::GetHandoverLog>(
          request, [&](const auto& d) { return tasks::handle_get_handover_log(state, d.task_id); });
    case RequestKind::SetActiveTask:
      return with<RequestKind::SetActiveTask>(
          request, [&](const auto& d) { return tasks::handle_set_active_task(state, d.session_id, d.task_id); });
    case RequestKind::ClearActiveTask:
      return with<RequestKind::ClearActiveTask>(
          request, [&](const auto& d) { return tasks::handle_clear_active_task(state, d.session_id); });
    case RequestKind::StartAutopilot:
    case RequestKind::PauseAutopilot:
    case RequestKind::ResumeAutopilot:
    case RequestKind::StopAutopilot:
    case RequestKind::GetAutopilotStatus: return handle_autopilot(request, state);
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
