#pragma once
// Cowork pairing: a peer model recorded beside a chat session (the setting
// "cowork_pairings", session id to pairing), and the peer's outputs with the
// user's decision on each ("cowork_outputs:<session id>", in the order they
// came). Nothing is run: the daemon records pairings and decisions only.
// Changes are one read-change-write transaction each; a stored value that
// does not read is empty to GetCoworkOutputs and refuses a change (500),
// which leaves it untouched.

#include <string>
#include <vector>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/prompts.h"

namespace corvanta::database {
class StateDatabase;
}

namespace corvanta::daemon::prompts {

inline constexpr const char* kCoworkPairingsKey = "cowork_pairings";
// "cowork_outputs:<session id>"
std::string cowork_outputs_key(const std::string& session_id);

// The session id a request without one works on: "cowork-<project id>".
std::string effective_cowork_session(const std::optional<std::string>& session_id, const std::string& project_id);

// Records {peer_model, peer_session_id, started_at} for the session,
// replacing its earlier pairing; the other sessions' values stay as stored.
protocol::WsResponse handle_start_cowork(database::StateDatabase& db, const std::string& session_id,
                                         const std::string& peer_model);
protocol::WsResponse handle_get_cowork_outputs(database::StateDatabase& db, const std::string& session_id);
// Sets the decision on the first output of that id, or adds a "peer" output
// carrying it.
protocol::WsResponse handle_save_cowork_output(database::StateDatabase& db,
                                               const protocol::SaveCoworkOutputData& request);

// The session's outputs; empty when missing or unreadable.
std::vector<protocol::CoworkOutput> load_cowork_outputs(database::StateDatabase& db, const std::string& session_id);

}  // namespace corvanta::daemon::prompts
