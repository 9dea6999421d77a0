#pragma once
// The canvas relay of a bot session: the canvas tools' actions become the
// canvas events of clients, in the order the tools sent them. Nothing is
// answered back to the tool.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvanta/json/value.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/runtime/queue.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::sidekick_bots {

// The event of one action, or none for a value that is not an object with
// one of the four known "action" texts (compared exactly). Text members
// that are absent or not strings read as "", an absent "params" as null.
std::optional<protocol::WsEvent> canvas_event(const std::string& bot_id, const json::Value& action);

// Relays until every sender is gone and the queue is drained; an unknown
// action is logged at warn level and dropped.
boost::asio::awaitable<void> forward_canvas_actions(std::string bot_id, runtime::QueueReceiver<json::Value> actions,
                                                    std::shared_ptr<DaemonState> state);

}  // namespace corvanta::daemon::sidekick_bots
