#pragma once
// Learning paths and certification progress, read from the backend account
// service on every request (the daemon keeps no copy): the learning path is
// one node per certification track, the progress the tracks in full.

#include <optional>
#include <string>

#include "corvanta/json/value.h"
#include "corvanta/protocol/education.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::education {

// The tracks of an answer: the first of "/data/tracks", the top-level
// "tracks" and the top-level "data" that exists, when it is an array.
std::vector<const json::Value*> tracks_of(const json::Value& answer);

protocol::EduLearningPathNode learning_path_node(const json::Value& track);
protocol::EduCertificationTrack certification_track(const json::Value& track);

// GetLearningPath: asked also without a signed-in user (then with no
// Authorization header), for `user_id` when one is given.
protocol::WsResponse handle_get_learning_path(DaemonState& state, const std::optional<std::string>& user_id);
// GetCertificationProgress: the signed-in user's tracks.
protocol::WsResponse handle_get_certification_progress(DaemonState& state);

}  // namespace corvanta::daemon::education
