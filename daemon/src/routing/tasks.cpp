// Tasks, agent workers and mission control: the task board (handlers/tasks),
// the agent requests (handlers/agents) and mission control
// (handlers/mission_control).

#include <fmt/format.h>

#include "corvanta/protocol/families.h"
#include "corvanta/protocol/tasks.h"
#include "handlers/agents/agents.h"
#include "handlers/mission_control/mission_control.h"
#include "handlers/tasks/tasks.h"
#include "routing/handlers.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::routing {
using protocol::RequestKind;
using protocol::WsResponse;
namespace tasks = handlers::tasks;
namespace agents = handlers::agents;
namespace mission = handlers::mission_control;

// Spreads the requests of the tasks family over three groups of handlers: the task board, the
// agents and mission control. Each case names its kind twice, once for the switch and once as the
// template argument of with, which hands the lambda that kind's data; the two have to be changed
// together. No work is done here beyond choosing the handler and its arguments, and the handler's
// response is returned unchanged. The call comes from the blocking job in route_request, so
// handlers may block, and an exception that leaves them is answered there with a 500.
WsResponse handle_tasks(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    // This kind is answered from the state alone, so no data is taken out of the request.
    case RequestKind::ListAgents: return agents::handle_list_agents(state);
    case RequestKind::ListAgentRuns:
      return with<RequestKind::ListAgentRuns>(
          request, [&](const auto& d) { return agents::handle_list_agent_runs(state, d.project_id); });
    case RequestKind::GetAgentStatus:
      return with<RequestKind::GetAgentStatus>(
          request, [&](const auto& d) { return agents::handle_get_agent_status(state, d.agent_id); });
    // Starting an agent here needs a task and an agent type. MissionSpawnAgent is a separate kind
    // with its own handler, which receives the whole record, so a change to one path does not
    // reach the other.
    case RequestKind::SpawnAgent:
      return with<RequestKind::SpawnAgent>(
          request, [&](const auto& d) { return agents::handle_spawn_agent(state, d.task_id, d.agent_type); });
    case RequestKind::StopAgent:
      return with<RequestKind::StopAgent>(request,
                                          [&](const auto& d) { return agents::handle_stop_agent(state, d.agent_id); });
    // Handlers that need several fields, such as those for listing, creating and updating, take
    // the whole record; those keyed by one id take just that id.
    case RequestKind::ListTasks:
      return with<RequestKind::ListTasks>(request, [&](const auto& d) { return tasks::handle_list_tasks(state, d); });
    case RequestKind::GetTask:
      return with<RequestKind::GetTask>(request,
                                        [&](const auto& d) { return tasks::handle_get_task(state, d.task_id); });
    case RequestKind::CreateTask:
      return with<RequestKind::CreateTask>(request, [&](const auto& d) { return tasks::handle_create_task(state, d); });
    case RequestKind::UpdateTask:
      return with<RequestKind::UpdateTask>(request, [&](const auto& d) { return tasks::handle_update_task(state, d); });
    case RequestKind::DeleteTask:
      return with<RequestKind::DeleteTask>(request,
                                           [&](const auto& d) { return tasks::handle_delete_task(state, d.task_id); });
    case RequestKind::UpdateTaskScope:
      return with<RequestKind::UpdateTaskScope>(
          request, [&](const auto& d) { return tasks::handle_update_task_scope(state, d); });
    case RequestKind::AddTaskDependency:
      return with<RequestKind::AddTaskDependency>(request, [&](const auto& d) {
        // The order of the two ids gives the dependency its direction: with task_id 7 and
        // depends_on_task_id 3, task 7 depends on task 3. Swapping them would record the reverse.
        return tasks::handle_add_task_dependency(state, d.task_id, d.depends_on_task_id);
      });
    case RequestKind::RemoveTaskDependency:
      return with<RequestKind::RemoveTaskDependency>(request, [&](const auto& d) {
        // The ids go in the same order as when the dependency was added, so that the same pair is
        // named.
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
      // The active task is set for a session, so the session id comes first and the task second.
      return with<RequestKind::SetActiveTask>(
          request, [&](const auto& d) { return tasks::handle_set_active_task(state, d.session_id, d.task_id); });
    case RequestKind::ClearActiveTask:
      // The session id is enough here: the request does not have to name the task being cleared.
      return with<RequestKind::ClearActiveTask>(
          request, [&](const auto& d) { return tasks::handle_clear_active_task(state, d.session_id); });
    case RequestKind::GetMissionControl:
      return with<RequestKind::GetMissionControl>(
          request, [&](const auto& d) { return mission::handle_get_mission_control(state, d.session_id); });
    case RequestKind::MissionSpawnAgent:
      return with<RequestKind::MissionSpawnAgent>(
          request, [&](const auto& d) { return mission::handle_mission_spawn_agent(state, d); });
    case RequestKind::MissionPauseAgent:
      return with<RequestKind::MissionPauseAgent>(
          request, [&](const auto& d) { return mission::handle_mission_pause_agent(state, d.agent_id); });
    case RequestKind::MissionResumeAgent:
      return with<RequestKind::MissionResumeAgent>(
          request, [&](const auto& d) { return mission::handle_mission_resume_agent(state, d.agent_id); });
    // Kept apart from StopAgent: both pass an agent id, but this one goes to the mission control
    // handler and the other to the agents handler.
    case RequestKind::MissionStopAgent:
      return with<RequestKind::MissionStopAgent>(
          request, [&](const auto& d) { return mission::handle_mission_stop_agent(state, d.agent_id); });
    case RequestKind::MissionMoveTask:
      // The target column is passed on as received; nothing in this switch checks it.
      return with<RequestKind::MissionMoveTask>(
          request, [&](const auto& d) { return mission::handle_mission_move_task(state, d.task_id, d.column); });
    case RequestKind::GetAgentMessages:
      return with<RequestKind::GetAgentMessages>(
          request, [&](const auto& d) { return mission::handle_get_agent_messages(state, d.session_id, d.agent_id); });
    case RequestKind::MissionSetConcurrencyLimits:
      return with<RequestKind::MissionSetConcurrencyLimits>(request, [&](const auto& d) {
        // mission_sessions may be unset, and the next line dereferences it, so this test has to
        // come first. The kind is then answered like one that has no handler. The lambda's return
        // type is deduced, so both returns must give the same type.
        if (!state.mission_sessions) return protocol::not_available_response(request.kind);
        return mission::handle_mission_set_concurrency_limits(*state.mission_sessions, d);
      });
    case RequestKind::GetMissionConcurrencyLimits:
      // Reading the limits takes the whole state and a session id, so the test for
      // mission_sessions made when setting them is not repeated here.
      return with<RequestKind::GetMissionConcurrencyLimits>(
          request, [&](const auto& d) { return mission::handle_get_mission_concurrency_limits(state, d.session_id); });
    // The five autopilot kinds share one handler. It gets the whole request rather than a typed
    // record, so it can still tell from the kind which of them was asked for.
    case RequestKind::StartAutopilot:
    case RequestKind::PauseAutopilot:
    case RequestKind::ResumeAutopilot:
    case RequestKind::StopAutopilot:
    case RequestKind::GetAutopilotStatus: return handle_autopilot(request, state);
    // A kind added to this family compiles without a case of its own and is then answered as not
    // available, so a new handler stays unreached until its case is added above.
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::routing
