#pragma once
// The run task of a bot session: takes the user's messages one at a time
// from the inbox and runs the agent loop on each, the agent's memory
// carrying the conversation from one message to the next. A failed run is
// reported to the consumer and ends the session (its ending steps store
// failed or cost_limit_hit and announce it); a cancelled one ends at its
// next wait with no further step.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvanta/bots/bot_config.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/queue.h"
#include "corvanta/sidekick/agent_loop.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::sidekick_bots {

// Room of the inbox and of the agent events.
inline constexpr std::size_t kInboxCapacity = 4;
inline constexpr std::size_t kAgentEventCapacity = 256;

struct RunInputs {
  std::string bot_id;
  std::string project_id;
  std::uint64_t generation = 0;
  sidekick::agent_loop::SidekickAgent agent;
  runtime::QueueReceiver<std::string> inbox;
  sidekick::agent_loop::EventSender events;
  runtime::CancellationToken cancel;
  // Set once the run has ended or is about to run its ending steps.
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<DaemonState> state;
};

// The status a run that ended by itself leaves: a model failure Failed, a
// cost limit CostLimitHit, anything else Stopped.
bots::BotStatus ending_status(const std::optional<sidekick::agent_loop::AgentRunError>& error);

boost::asio::awaitable<void> run_bot_agent(RunInputs in);

}  // namespace corvanta::daemon::sidekick_bots
