#pragma once
// The running bot sessions: one entry per bot in the table `bot_sessions`
// of DaemonState, and the six requests that start, pause, stop, restart,
// resume and message them.
//
// A session is three tasks on the chat turns' runtime (state.turn_context)
// under a child token of the shutdown token: the run (runs.h), which feeds
// the user's messages one at a time to the agent loop; the event consumer
// (event_consumer.h); the canvas relay (canvas.h). The table holds only the
// run's inbox and its cancellation; the other two end when the run's
// channels close.
//
// The handlers block (database, locks): the router runs them on the
// blocking pool. Starts, deletions and endings of one bot are serialised by
// that bot's own lock, so two starts cannot both pass the running check and
// an ending never removes a later session's entry.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvanta/agent/approvals.h"
#include "corvanta/bots/bot_config.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/runtime/queue.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::sidekick_bots {

class BotSessions;

// The empty table, made once by start-up.
std::shared_ptr<BotSessions> make_bot_sessions();

// Start-up, once the orchestration database is open: a bot stored as
// Running has no session any more (the daemon ended with it running), so
// it is stored as Stopped. Failures are logged, never fatal.
void stop_bots_left_running(DaemonState& state);

// Holds `bot_id`'s serial lock for as long as it lives. Deletion takes it
// around its own work so that no start of that bot runs meanwhile.
std::unique_lock<std::mutex> hold_bot(BotSessions& sessions, const std::string& bot_id);

// Whether the bot has an entry whose run has not finished.
bool bot_is_running(BotSessions& sessions, const std::string& bot_id);

// Starts the bot's session: nothing on success, else the Error answer
// (409 already running, 404 unknown bot or project, 400 no API key, 500
// storage). Stores Running and announces it before the tasks start; the
// entry is in the table when this returns.
std::optional<protocol::WsResponse> start_bot_session(DaemonState& state, const std::string& bot_id);
// The same for a caller that already holds the bot's serial lock.
std::optional<protocol::WsResponse> start_bot_session_locked(DaemonState& state, const std::string& bot_id);

// Removes the bot's entry and cancels its run (no ending step runs: the
// caller stores the status it wants); true when there was an entry.
bool cancel_bot_session(DaemonState& state, const std::string& bot_id);

// The ending steps of a run that ended by itself: when the bot's entry is
// still that run's (`generation`), removes it, stores `status` and
// announces "running" -> that status. Takes the bot's serial lock.
void end_own_session(DaemonState& state, const std::string& bot_id, std::uint64_t generation,
                     const std::string& project_id, bots::BotStatus status);

// The calls of running bots that wait for the user's decision, by call id:
// the bot's event consumer adds one before its row is filed and removes it
// once the call's wait ended; a decision goes to it.
void add_waiting_call(BotSessions& sessions, const std::string& call_id,
                      runtime::BoundedSender<agent::ApprovalReply> reply);
void remove_waiting_call(BotSessions& sessions, const std::string& call_id);
enum class Delivery : std::uint8_t {
  delivered,  // the waiting call has the decision
  none,       // no call of a running bot waits under that id
  gone,       // it waited, and stopped waiting before the decision came
};
Delivery deliver_decision(BotSessions& sessions, const std::string& call_id, agent::ApprovalReply reply);

protocol::WsResponse handle_start_bot(DaemonState& state, const std::string& bot_id);
protocol::WsResponse handle_resume_bot(DaemonState& state, const std::string& bot_id);
protocol::WsResponse handle_pause_bot(DaemonState& state, const std::string& bot_id);
protocol::WsResponse handle_stop_bot(DaemonState& state, const std::string& bot_id);
protocol::WsResponse handle_restart_bot(DaemonState& state, const std::string& bot_id);
// session_id is accepted and not used.
protocol::WsResponse handle_send_bot_message(DaemonState& state, const std::string& bot_id, const std::string& content);

}  // namespace corvanta::daemon::sidekick_bots
