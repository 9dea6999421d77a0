#include "education/learning.h"

#include "corvanta/http/url_encoding.h"
#include "corvanta/json/pointer.h"
#include "kid_protections/backend.h"

namespace corvanta::daemon::education {

using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

constexpr std::string_view kTarget = "corvanta_daemon::handlers::edu";

std::optional<std::string> optional_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_string() ? std::optional<std::string>(v->as_string()) : std::nullopt;
}

}  // namespace

std::vector<const json::Value*> tracks_of(const json::Value& answer) {
  const json::Value* found = json::pointer(answer, "/data/tracks");
  if (found == nullptr && answer.is_object()) found = answer.find("tracks");
  if (found == nullptr && answer.is_object()) found = answer.find("data");
  std::vector<const json::Value*> tracks;
  if (found != nullptr && found->is_array()) {
    for (const json::Value& t : found->as_array()) tracks.push_back(&t);
  }
  return tracks;
}

protocol::EduLearningPathNode learning_path_node(const json::Value& track) {
  protocol::EduLearningPathNode node;
  node.id = kid_protections::text_member(track, "id");
  node.topic = kid_protections::text_member(track, "name");
  node.status = kid_protections::text_member(track, "status", "upcoming");
  if (const json::Value* score = track.is_object() ? track.find("quiz_score") : nullptr;
      score != nullptr && score->is_number()) {
    node.quiz_score = score->to_f64();
  }
  node.completed_at = optional_text(track, "completed_at");
  return node;
}

protocol::EduCertificationTrack certification_track(const json::Value& track) {
  protocol::EduCertificationTrack out;
  out.id = kid_protections::text_member(track, "id");
  out.name = kid_protections::text_member(track, "name");
  out.description = kid_protections::text_member(track, "description");
  if (const json::Value* modules = track.is_object() ? track.find("modules") : nullptr;
      modules != nullptr && modules->is_array()) {
    for (const json::Value& m : modules->as_array()) {
      const json::Value* completed = m.is_object() ? m.find("completed") : nullptr;
      out.modules.push_back({kid_protections::text_member(m, "name"),
                             completed != nullptr && completed->is_bool() && completed->as_bool()});
    }
  }
  out.certificate_url = optional_text(track, "certificate_url");
  out.started_at = optional_text(track, "started_at");
  out.completed_at = optional_text(track, "completed_at");
  return out;
}

WsResponse handle_get_learning_path(DaemonState& state, const std::optional<std::string>& user_id) {
  kid_protections::BackendRequest request;
  request.kind = "GetLearningPath";
  request.target = kTarget;
  request.path = "/api/edu/certifications/tracks";
  if (user_id && !user_id->empty()) request.path += "?user_id=" + http::query_value(*user_id);
  request.token_required = false;
  kid_protections::BackendAnswer answer = kid_protections::call_backend(state, request);
  if (answer.error) return std::move(*answer.error);
  protocol::LearningPathResultData result;
  for (const json::Value* track : tracks_of(*answer.value)) result.nodes.push_back(learning_path_node(*track));
  return WsResponse{{ResponseKind::LearningPathResult, std::move(result)}};
}

WsResponse handle_get_certification_progress(DaemonState& state) {
  kid_protections::BackendRequest request;
  request.kind = "GetCertificationProgress";
  request.target = kTarget;
  request.path = "/api/edu/certifications/progress";
  kid_protections::BackendAnswer answer = kid_protections::call_backend(state, request);
  if (answer.error) return std::move(*answer.error);
  protocol::CertificationProgressResultData result;
  for (const json::Value* track : tracks_of(*answer.value)) result.tracks.push_back(certification_track(*track));
  return WsResponse{{ResponseKind::CertificationProgressResult, std::move(result)}};
}

}  // namespace corvanta::daemon::education
