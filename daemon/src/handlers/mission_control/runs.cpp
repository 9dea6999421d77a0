// The runs of mission agents: dispatched at the spawn and supervised like
// every agent's, and followed by the agent on the board: Done when its run
// completes or stops, Error with the reason when it fails. Agents a chat
// turn spawns are put on its session's board and followed the same way.

#include <spdlog/logger.h>

#include <algorithm>

#include "agent_dispatcher/agent_dispatcher.h"
#include "events/event_bus.h"
#include "handlers/agents/agents.h"
#include "handlers/mission_control/internal.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::mission_control {

using agent_dispatcher::AgentRunState;

namespace {

// What the board shows for a state a run reports, if it changes anything.
std::optional<MissionAgentStatus> board_status(const AgentRunState& s) {
  switch (s.kind) {
    case AgentRunState::Kind::Stopped:
    case AgentRunState::Kind::Completed: return MissionAgentStatus{MissionAgentStatus::Kind::Done, {}};
    case AgentRunState::Kind::Failed: return MissionAgentStatus::error(s.reason);
    default: return std::nullopt;
  }
}

}  // namespace

std::function<void(const std::string&, const AgentRunState&)> follow_on_board(std::shared_ptr<MissionSessions> table,
                                                                              std::shared_ptr<events::EventBus> events) {
  return [table = std::move(table), events = std::move(events)](const std::string& agent_id, const AgentRunState& st) {
    if (auto b = board_status(st); b && table) set_agent_status(*table, agent_id, std::move(*b));
    if (!events) return;
    events->publish(
        protocol::WsEvent{{protocol::EventKind::MissionAgentStatusChanged,
                           protocol::MissionAgentStatusChangedData{agent_id, lower(agent_dispatcher::debug_text(st))}}});
  };
}

std::function<void(const std::string&, const agent_dispatcher::RunUsage&)> count_on_board(
    std::shared_ptr<MissionSessions> table) {
  return [table = std::move(table)](const std::string& agent_id, const agent_dispatcher::RunUsage& used) {
    if (!table) return;
    auto sessions = table->sessions.write();
    for (auto& [sid, s] : *sessions) {
      auto it = s.agents.find(agent_id);
      if (it == s.agents.end()) continue;
      it->second.tokens_used = used.input_tokens + used.output_tokens;
      it->second.cost_usd = used.cost_usd;
      return;
    }
  };
}

void show_spawned_agent(MissionSessions& table, events::EventBus* events, const std::string& session_id,
                        const std::string& agent_id, std::string name, MissionRole role, const std::string& task_id) {
  MissionAgent agent;
  agent.id = agent_id;
  agent.name = std::move(name);
  agent.role = role;
  agent.session_id = session_id;
  agent.started_at = now_seconds();
  agent.status = MissionAgentStatus{MissionAgentStatus::Kind::Working, {}};
  agent.current_task = task_id;
  {
    auto sessions = table.sessions.write();
    MissionSession& s = (*sessions)[session_id];
    s.agents.insert_or_assign(agent_id, std::move(agent));
    if (std::find(s.task_ids.begin(), s.task_ids.end(), task_id) == s.task_ids.end()) s.task_ids.push_back(task_id);
  }
  lg().info("Mission control shows agent {} of session {} on task {}", agent_id, session_id, task_id);
  if (events)
    events->publish(protocol::WsEvent{{protocol::EventKind::MissionAgentStatusChanged,
                                       protocol::MissionAgentStatusChangedData{agent_id, "working"}}});
}

void start_mission_run(DaemonState& state, MissionRun run) {
  if (!state.agent_dispatcher || !state.mission_sessions) {
    lg().debug("No agent dispatcher: agent {} of task {} does not run", run.agent_id, run.task_id);
    return;
  }
  agent_dispatcher::AgentRunRequest request;
  request.agent_id = run.agent_id;
  request.agent_type = run.role_text;
  request.task_id = run.task_id;
  request.session_id = run.session_id;
  request.working_dir = run.working_dir;
  // the shared supervisor forwards the reports to the task callbacks and
  // their events first; then each state is shown on the board
  agents::Supervision s = agents::supervision(state);
  s.on_state = follow_on_board(state.mission_sessions, state.event_bus);
  s.on_usage = count_on_board(state.mission_sessions);
  agents::start_supervisor(std::move(s), std::move(request));
}

void control_mission_run(DaemonState& state, const std::string& agent_id, RunControl control) {
  // The dispatcher's calls only touch its registry and the run's channels;
  // an agent it does not know is ignored.
  if (!state.agent_dispatcher) return;
  switch (control) {
    case RunControl::stop: state.agent_dispatcher->unregister_agent(agent_id); break;
    case RunControl::pause: state.agent_dispatcher->pause_agent(agent_id); break;
    case RunControl::resume: state.agent_dispatcher->resume_agent(agent_id); break;
  }
}

}  // namespace corvanta::daemon::handlers::mission_control
