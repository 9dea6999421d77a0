#pragma once
// Session presence and tool-use decisions.
//
// Presence is the clients that declared themselves present in a chat
// session, in memory only, behind one readers-writer lock: not tied to a
// connection, kept until a LeaveSession or the daemon's end. It holds at
// most `max_sessions` sessions and `max_clients` clients per session
// (CORVANTA_PRESENCE_MAX_SESSIONS, 10,000, and
// CORVANTA_PRESENCE_MAX_CLIENTS, 1,000), so that no client grows it
// without bound. Its events and the decisions' ToolApprovalResolved go to
// the connections subscribed to Session with the event's session id.

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/messaging.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::messaging {

struct PresenceLimits {
  std::size_t max_sessions = 10'000;
  std::size_t max_clients = 1'000;
  static PresenceLimits from_environment();
};

class SessionPresence {
 public:
  explicit SessionPresence(PresenceLimits limits = {}) : limits_(limits) {}

  // Adds the client or renews its joined_at; false, and nothing changed,
  // when a new session or a new client would pass a limit.
  bool join(const std::string& session_id, const std::string& client_id, const std::string& joined_at);
  // Removes the client, and the session with its last client.
  void leave(const std::string& session_id, const std::string& client_id);
  // The session's clients, in no particular order; empty for no session.
  std::vector<protocol::ClientInfo> snapshot(const std::string& session_id) const;

 private:
  const PresenceLimits limits_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::unordered_map<std::string, protocol::ClientInfo>> sessions_;
};

// Ok "Joined session" after ClientJoined and PresenceUpdate; Error 400
// "Presence limit reached" (no event) past a limit.
protocol::WsResponse handle_join_session(DaemonState& state, const std::string& session_id,
                                         const std::string& client_id);
// Ok "Left session" after ClientLeft and PresenceUpdate, present or not.
protocol::WsResponse handle_leave_session(DaemonState& state, const std::string& session_id,
                                          const std::string& client_id);
// SessionPresence with the session's clients.
protocol::WsResponse handle_get_presence(DaemonState& state, const std::string& session_id);

// Ok "Tool use {} approved" / "Tool use {} rejected" after one
// ToolApprovalResolved with an empty session id; the rejection's reason
// goes only into the log.
protocol::WsResponse handle_approve_tool_use(DaemonState& state, const std::string& approval_id,
                                             const std::string& client_id);
protocol::WsResponse handle_reject_tool_use(DaemonState& state, const std::string& approval_id,
                                            const std::string& client_id, const std::string& reason);

}  // namespace corvanta::daemon::messaging
