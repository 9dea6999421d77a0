#pragma once
// The session event log: a chat session's last messages undone, its
// messages exported as JSON, a replay announced, and one changelog entry
// shown in full.

#include <cstdint>
#include <optional>
#include <string>

#include "corvanta/protocol/envelope.h"

namespace corvanta::database {
class StateDatabase;
}
namespace corvanta::persistence {
class ChangelogStore;
}
namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::messaging {

// UndoResult {k, true}: the k = min(count, stored) newest messages deleted
// and total_messages recounted in one transaction; the session row keeps
// every other column. A failure leaves every message in place.
protocol::WsResponse handle_undo_events(database::StateDatabase* db, const std::string& session_id, std::uint32_t count);
// SessionEventsExport: the messages as two-space pretty JSON ("[]" for
// none); "json" when no format is given, 400 for any other.
protocol::WsResponse handle_export_session_events(database::StateDatabase* db, const std::string& session_id,
                                                  const std::optional<std::string>& format);
// ReplayStarted after SessionReplayStarted on the System channel; nothing
// is replayed.
protocol::WsResponse handle_replay_session(DaemonState& state, const std::string& session_id);
// EventDetailResult with the entry among the newest 1,000 whose id is
// `event_id`, keys sorted, its time ending "Z"; 404 when not among them.
protocol::WsResponse handle_get_event_detail(const persistence::ChangelogStore* store, const std::string& event_id);

}  // namespace corvanta::daemon::messaging
