#pragma once
// What the session source files share.

#include <string>

#include <spdlog/fwd.h>

#include "corvanta/persistence/session.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::sessions {

// The sessions handlers' log target.
spdlog::logger& logger();
persistence::OrchestrationDb& orchestration(DaemonState& state);
// Publishes on the event bus, when the state has one.
void publish(DaemonState& state, protocol::WsEvent event);
// DELETE FROM orch_sessions for the id; throws the store's error.
void delete_orch_row(DaemonState& state, const std::string& session_id);
// A new Idle session of the configuration with a new id, made now.
persistence::Session new_session(persistence::SessionConfig config);
// Announces a session just stored (SessionCreated on its project's channel,
// under the registered id of its folder, else the folder itself), so that
// every client's list of the project's sessions takes it in.
void announce_created(DaemonState& state, const persistence::Session& session);

}  // namespace corvanta::daemon::sessions
