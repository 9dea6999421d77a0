#pragma once
// The event consumer of a bot session: takes the agent loop's events in the
// order they were sent and turns them into bot events for clients, stored
// messages and spend (the bot's totals, its daily counters and the cost
// ledger) and search documents. Each event is handled whole, its database
// work included, before the next is taken; the consumer ends once the run
// has dropped its sender and every queued event is handled.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvanta/bots/bot_config.h"
#include "corvanta/runtime/queue.h"
#include "corvanta/sidekick/agent_loop.h"

namespace corvanta::daemon {
struct DaemonState;
}
namespace corvanta::daemon::search {
struct SearchDocument;
}

namespace corvanta::daemon::sidekick_bots {

struct ConsumerInputs {
  std::string bot_id;
  std::string bot_name;
  bots::BotRole bot_role;
  // The ledger's provider (the bot's provider text) and project (its id).
  std::string provider_text;
  std::string project_id;
  // The search documents' project, as chat documents name it.
  std::string project_path;
  std::shared_ptr<DaemonState> state;
};

boost::asio::awaitable<void> consume_bot_events(ConsumerInputs inputs,
                                                runtime::QueueReceiver<sidekick::agent_loop::AgentEvent> events);

// The search document of a stored text: id "bot:{bot id}:{row id}".
search::SearchDocument bot_message_document(const std::string& bot_id, std::int64_t row_id, const std::string& content,
                                            const std::string& project_path, std::int64_t unix_secs);

}  // namespace corvanta::daemon::sidekick_bots
