#include "handlers/chat/spawned_agents.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/logger.h>

#include "corvanta/log/log.h"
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

}  // namespace

asio::awaitable<void> spawn_requested_agents(runtime::QueueReceiver<std::string> ids, std::string chat_session_id,
                                             std::shared_ptr<DaemonState> state, std::optional<std::string> turn_folder) {
  agents::Supervision s = agents::supervision(*state);
  std::weak_ptr<agents::AgentDispatcher> dispatcher = state->agent_dispatcher;
  auto db = state->orchestration_db;
  state.reset();  // the consumer may outlive the turn; it keeps only what it uses
  auto consuming = agents::consume_spawn_requests(std::move(ids), std::move(dispatcher), std::move(s), std::move(db),
                                                  chat_source(std::move(chat_session_id), std::move(turn_folder)));
  co_await std::move(consuming);
}

void start_spawn_consumer(std::shared_ptr<DaemonState> state, runtime::QueueReceiver<std::string> ids,
                          std::string chat_session_id, std::optional<std::string> turn_folder) {
  if (!state->agent_dispatcher) {
    lg().warn("spawn_agent: agent runs are not available; spawn requests of session {} are dropped", chat_session_id);
    return;
  }
  auto& io = state->agent_dispatcher->io();
  asio::co_spawn(
      io, spawn_requested_agents(std::move(ids), std::move(chat_session_id), std::move(state), std::move(turn_folder)),
      asio::detached);
}

asio::awaitable<void> supervise_spawned_agent(agents::AgentRunRequest request, agents::Supervision s) {
  auto supervising = agents::supervise_agent(std::move(s), std::move(request));
  co_await std::move(supervising);
}

}  // namespace corvanta::daemon::handlers::chat
