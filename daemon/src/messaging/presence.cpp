// Session presence and the relay of tool-use decisions.

#include "messaging/presence.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "corvanta/log/log.h"
#include "corvanta/protocol/core.h"
#include "corvanta/runtime/broadcast.h"
#include "corvanta/text/rfc3339.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::messaging {
namespace {

using protocol::WsResponse;

// Returns the fallback unless the whole value is a plain decimal number that fits. "5000" gives
// 5000; "5k" stops the parse before the end, and "-1", " 5" or an overflowing number fails it, so
// all of these give the fallback. "0" parses and is kept as a limit of zero.
std::size_t limit_from_environment(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  std::size_t n = 0;
  const char* end = value + std::char_traits<char>::length(value);
  const auto [ptr, ec] = std::from_chars(value, end, n);
  return ec == std::errc() && ptr == end ? n : fallback;
}

// Straight on the channel, not through the replay log: presence is for
// those listening now. A send without listeners is dropped.
void send(DaemonState& state, protocol::WsEvent event) {
  // Without a sender the event is dropped silently, and the send's result is discarded, so callers
  // answer the same whether or not anyone heard.
  if (state.event_sender) (void)state.event_sender->send(std::move(event));
}

// Throws instead of returning an error response, so a handler that gets past this call can rely on
// the registry being there.
SessionPresence& presence_of(DaemonState& state) {
  if (!state.session_presence) throw std::runtime_error("session presence is not set up");
  return *state.session_presence;
}

WsResponse ok(std::string message) {
  return WsResponse{{protocol::ResponseKind::Ok, protocol::MessageData{std::move(message)}}};
}

// Call it after the registry has changed: the second event carries the full client list as it
// stands then. The snapshot takes its own lock, so it may also show another client's later join or
// leave.
void send_presence(DaemonState& state, protocol::EventKind kind, const std::string& session_id,
                   const std::string& client_id) {
  send(state, protocol::WsEvent{{kind, protocol::SessionIdClientIdData{session_id, client_id}}});
  send(state, protocol::WsEvent{{protocol::EventKind::PresenceUpdate,
                                 protocol::SessionClientsData{session_id, presence_of(state).snapshot(session_id)}}});
}

// Shared end of both decisions. Nothing is stored or looked up here: the decision exists only as
// this event, and the id is passed on as given.
WsResponse resolve(DaemonState& state, const std::string& approval_id, const std::string& client_id, bool approved) {
  send(state, protocol::WsEvent{{protocol::EventKind::ToolApprovalResolved,
                                 protocol::ToolApprovalResolvedData{"", approval_id, approved, client_id}}});
  return ok(fmt::format("Tool use {} {}", approval_id, approved ? "approved" : "rejected"));
}

}  // namespace

PresenceLimits PresenceLimits::from_environment() {
  PresenceLimits limits;
  limits.max_sessions = limit_from_environment("CORVANTA_PRESENCE_MAX_SESSIONS", limits.max_sessions);
  limits.max_clients = limit_from_environment("CORVANTA_PRESENCE_MAX_CLIENTS", limits.max_clients);
  return limits;
}

// The exclusive lock covers both the limit checks and the insert, so two concurrent joins cannot
// both take the last place.
bool SessionPresence::join(const std::string& session_id, const std::string& client_id, const std::string& joined_at) {
  std::unique_lock lock(mutex_);
  auto session = sessions_.find(session_id);
  if (session == sessions_.end()) {
    // A new session skips the client check below, so a client limit of zero has to be refused
    // here, or its first client would get in.
    if (sessions_.size() >= limits_.max_sessions || limits_.max_clients == 0) return false;
    session = sessions_.emplace(session_id, std::unordered_map<std::string, protocol::ClientInfo>{}).first;
  } else if (!session->second.contains(client_id) && session->second.size() >= limits_.max_clients) {
    return false;
  }
  // A client already present reaches this even in a full session, since rejoining adds no entry.
  session->second.insert_or_assign(client_id, protocol::ClientInfo{client_id, joined_at});
  return true;
}

void SessionPresence::leave(const std::string& session_id, const std::string& client_id) {
  std::unique_lock lock(mutex_);
  const auto session = sessions_.find(session_id);
  if (session == sessions_.end()) return;
  session->second.erase(client_id);
  // An empty session left in the map would still count towards max_sessions and block new ones.
  if (session->second.empty()) sessions_.erase(session);
}

// Copies the clients out, so the caller can build and send its message after the shared lock is
// released.
std::vector<protocol::ClientInfo> SessionPresence::snapshot(const std::string& session_id) const {
  std::shared_lock lock(mutex_);
  std::vector<protocol::ClientInfo> clients;
  const auto session = sessions_.find(session_id);
  if (session == sessions_.end()) return clients;
  clients.reserve(session->second.size());
  for (const auto& [id, info] : session->second) clients.push_back(info);
  return clients;
}

WsResponse handle_join_session(DaemonState& state, const std::string& session_id, const std::string& client_id) {
  const std::string joined_at =
      text::format_rfc3339(std::chrono::system_clock::now(), {.offset = text::Rfc3339Style::Offset::plus_zero});
  // Refusal returns before any event, so listeners hear only of joins that took effect.
  if (!presence_of(state).join(session_id, client_id, joined_at)) {
    return protocol::error_response(400, "Presence limit reached", true);
  }
  send_presence(state, protocol::EventKind::ClientJoined, session_id, client_id);
  return ok("Joined session");
}

WsResponse handle_leave_session(DaemonState& state, const std::string& session_id, const std::string& client_id) {
  presence_of(state).leave(session_id, client_id);
  send_presence(state, protocol::EventKind::ClientLeft, session_id, client_id);
  return ok("Left session");
}

WsResponse handle_get_presence(DaemonState& state, const std::string& session_id) {
  return WsResponse{{protocol::ResponseKind::SessionPresence,
                     protocol::SessionClientsData{session_id, presence_of(state).snapshot(session_id)}}};
}

WsResponse handle_approve_tool_use(DaemonState& state, const std::string& approval_id, const std::string& client_id) {
  return resolve(state, approval_id, client_id, true);
}

WsResponse handle_reject_tool_use(DaemonState& state, const std::string& approval_id, const std::string& client_id,
                                  const std::string& reason) {
  // Logged here because resolve takes no reason and the event has none.
  log::logger("corvanta_daemon::handlers::misc::presence")
      .info("Tool use {} rejected by {}: {}", approval_id, client_id, reason);
  return resolve(state, approval_id, client_id, false);
}

}  // namespace corvanta::daemon::messaging
