#pragma once
// Agents spawned from a chat turn: the consumer of the turn's spawn channel
// and the supervisor of each agent it starts. Both are the agents module's
// one spawn path with the chat turn's words: the chat session's id, the
// actor "Orchestrator", the log prefix "spawn_agent".
//
//   auto [tx, rx] = runtime::make_unbounded_queue<std::string>();
//   run_state.set_spawn_sender(tx);  // the orchestrator's tools
//   handlers::chat::start_spawn_consumer(state, std::move(rx), session_id, turn_folder);

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "handlers/agents/agents.h"

namespace corvanta::daemon::handlers::chat {

// Takes each task id off the turn's channel, in order, until it is closed
// and empty (which may be after the turn ended), and gives the task an
// agent (agents::spawn_agent_for_task): skipped when the task is unknown
// ("spawn_agent requested unknown task '{}'"), already has a registered
// agent ("spawn_agent: task '{}' already has agent {}") or has no folder
// to work in: the chat session's orchestration project folder, else
// `turn_folder` ("spawn_agent: no project folder for task '{}'", the task
// stays as it was). Each agent is on the chat session's mission-control
// board from its spawn (Coder unless its task's role names another) and
// follows its run there: Working, then Done or Error. Each agent's run
// holds `limits`, the turn's.
boost::asio::awaitable<void> spawn_requested_agents(runtime::QueueReceiver<std::string> ids,
                                                    std::string chat_session_id, std::shared_ptr<DaemonState> state,
                                                    std::optional<std::string> turn_folder = std::nullopt,
                                                    agent::chat_orchestrator::ToolLimits limits = {});
// The same, started on the dispatcher's runtime without waiting; without a
// dispatcher the ids are taken and dropped with a warning each.
void start_spawn_consumer(std::shared_ptr<DaemonState> state, runtime::QueueReceiver<std::string> ids,
                          std::string chat_session_id, std::optional<std::string> turn_folder = std::nullopt,
                          agent::chat_orchestrator::ToolLimits limits = {});

// Dispatches the request and forwards the agent's reports to the task
// callbacks and the clients every 250 ms until the agent is gone; every end
// state ends it, Failed included.
boost::asio::awaitable<void> supervise_spawned_agent(agents::AgentRunRequest request, agents::Supervision s);

}  // namespace corvanta::daemon::handlers::chat
