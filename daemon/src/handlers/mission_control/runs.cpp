// The runs of mission agents: dispatched at the spawn and supervised like
// every agent's, and followed by the agent on the board: Done when its run
// completes or stops, Error with the reason when it fails.

#include <spdlog/logger.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_dispatcher/agent_dispatcher.h"
#include "corvanta/runtime/blocking.h"
#include "events/event_bus.h"
#include "handlers/agents/agents.h"
#include "handlers/mission_control/internal.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::mission_control {

namespace asio = boost::asio;
using agent_dispatcher::AgentReport;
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

// The reports go to the task callbacks and their events first; then each
// state a report carried is announced as MissionAgentStatusChanged and an
// end is written to the agent.
asio::awaitable<void> supervise_mission_agent(std::shared_ptr<MissionSessions> table, agents::Supervision s,
                                              agent_dispatcher::AgentRunRequest request) {
  const std::string agent_id = request.agent_id;
  s.dispatcher->dispatch_task(std::move(request));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(agents::kSupervisorPeriod);
    co_await timer.async_wait(asio::use_awaitable);
    std::vector<AgentReport> reports = s.dispatcher->drain_agent_reports(agent_id);
    if (reports.empty()) {
      if (!s.dispatcher->get_agent_status(agent_id)) break;
      continue;
    }
    std::vector<AgentRunState> states;
    for (const AgentReport& r : reports)
      if (r.kind == AgentReport::Kind::StateChanged) states.push_back(r.state);
    // A named job: g++ 12 mis-destroys a capturing lambda temporary inside
    // a co_await expression.
    auto job = [s, agent_id, batch = std::move(reports)]() mutable {
      agents::forward_reports(s, agent_id, std::move(batch));
    };
    co_await runtime::spawn_blocking(std::move(job));
    for (const AgentRunState& st : states) {
      if (auto b = board_status(st)) set_agent_status(*table, agent_id, std::move(*b));
      if (!s.events) continue;
      s.events->publish(protocol::WsEvent{{protocol::EventKind::MissionAgentStatusChanged,
                                           protocol::MissionAgentStatusChangedData{
                                               agent_id, lower(agent_dispatcher::debug_text(st))}}});
    }
  }
}

}  // namespace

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
  asio::co_spawn(state.agent_dispatcher->io(),
                 supervise_mission_agent(state.mission_sessions, agents::supervision(state), std::move(request)),
                 [id = run.agent_id](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     lg().error("Supervisor of mission agent {} ended with an error: {}", id, ex.what());
                   }
                 });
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
