/*
 * Connects a chat turn's spawn channel to the agents module: start_spawn_consumer launches
 * spawn_requested_agents on the dispatcher's runtime, and that coroutine prepares the callbacks
 * and the spawn source, then passes the channel to agents::consume_spawn_requests. Mission control
 * hears of the agents through callbacks set on those two objects, so they must be in place before
 * the hand-over. The coroutine gives up its own hold on the daemon state before it starts reading.
 * supervise_spawned_agent stands apart and passes one request to the agents module's supervisor.
 */
#include "handlers/chat/spawned_agents.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/logger.h>

#include "corvanta/log/log.h"
#include "handlers/mission_control/mission_control.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::chat {
namespace asio = boost::asio;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::chat"); }

agents::SpawnSource chat_source(std::string session_id, std::optional<std::string> turn_folder) {
  agents::SpawnSource source;
  source.session_id = std::move(session_id);
  source.fallback_working_dir = std::move(turn_folder);
  source.actor = "Orchestrator";
  source.log_prefix = "spawn_agent";
  return source;
}

// Mission control of the chat session shows each agent on its task from
// the spawn on, and follows its run to its end.
void follow_in_mission_control(agents::Supervision& s, agents::SpawnSource& source, const DaemonState& state) {
  // Without a board or a session id the callbacks stay as they were; the spawning itself goes on.
  if (!state.mission_sessions || !source.session_id) return;
  s.on_state = mission_control::follow_on_board(state.mission_sessions, state.event_bus);
  s.on_usage = mission_control::count_on_board(state.mission_sessions);
  // The callback owns copies of the table, the bus and the id, because it moves away with the
  // source and may be called after the turn has ended.
  source.on_spawned = [table = state.mission_sessions, events = state.event_bus, sid = *source.session_id](
                          const std::string& agent_id, const std::string& agent_type, const tasks::Task& task) {
    mission_control::show_spawned_agent(*table, events.get(), sid, agent_id, task.title,
                                        mission_control::parse_role(agent_type), task.id);
  };
}

}  // namespace

asio::awaitable<void> spawn_requested_agents(runtime::QueueReceiver<std::string> ids, std::string chat_session_id,
                                             std::shared_ptr<DaemonState> state, std::optional<std::string> turn_folder,
                                             agent::chat_orchestrator::ToolLimits limits) {
  agents::Supervision s = agents::supervision(*state);
  agents::SpawnSource source = chat_source(std::move(chat_session_id), std::move(turn_folder));
  source.limits = std::move(limits);
  follow_in_mission_control(s, source, *state);
  // Held weakly, so a consumer still waiting on its channel does not keep the dispatcher alive.
  std::weak_ptr<agents::AgentDispatcher> dispatcher = state->agent_dispatcher;
  auto db = state->orchestration_db;
  state.reset();  // the consumer may outlive the turn; it keeps only what it uses
  auto consuming = agents::consume_spawn_requests(std::move(ids), std::move(dispatcher), std::move(s), std::move(db),
                                                  std::move(source));
  co_await std::move(consuming);
}

void start_spawn_consumer(std::shared_ptr<DaemonState> state, runtime::QueueReceiver<std::string> ids,
                          std::string chat_session_id, std::optional<std::string> turn_folder,
                          agent::chat_orchestrator::ToolLimits limits) {
  if (!state->agent_dispatcher) {
    lg().warn("spawn_agent: agent runs are not available; spawn requests of session {} are dropped", chat_session_id);
    return;
  }
  // Taken before the call below, whose arguments move `state` away.
  auto& io = state->agent_dispatcher->io();
  asio::co_spawn(io,
                 spawn_requested_agents(std::move(ids), std::move(chat_session_id), std::move(state),
                                        std::move(turn_folder), std::move(limits)),
                 asio::detached);
}

asio::awaitable<void> supervise_spawned_agent(agents::AgentRunRequest request, agents::Supervision s) {
  auto supervising = agents::supervise_agent(std::move(s), std::move(request));
  co_await std::move(supervising);
}

}  // namespace corvanta::daemon::handlers::chat
