// Checkpoints, approvals and the autonomy mode.

#include <fmt/format.h>

#include "checkpoints_context/checkpoints_context.h"
#include "corvanta/database/state_database.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/checkpoint_store.h"
#include "corvanta/persistence/orchestration_db.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::checkpoints_context {
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& logger() {
  static auto& lg = log::logger("corvanta_daemon::checkpoints_context");
  return lg;
}

const std::string* string_member(const persistence::checkpoint_store::CheckpointMetadata& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->second.is_string() ? &it->second.as_string() : nullptr;
}

// An array of strings only; anything else lists no file.
std::vector<std::string> files_changed(const persistence::checkpoint_store::CheckpointMetadata& m) {
  auto it = m.find("files_changed");
  if (it == m.end() || !it->second.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : it->second.as_array()) {
    if (!v.is_string()) return {};
    out.push_back(v.as_string());
  }
  return out;
}

protocol::CheckpointInfo info_of(const persistence::checkpoint_store::SessionCheckpoint& c) {
  protocol::CheckpointInfo info;
  info.id = c.id;
  info.session_id = c.session_id;
  info.timestamp = c.created_at;
  const std::string* agent = string_member(c.metadata, "agent_id");
  info.agent_id = agent ? *agent : "unknown";
  const std::string* description = string_member(c.metadata, "description");
  if (description) info.description = *description;
  info.files_changed = files_changed(c.metadata);
  if (const std::string* hash = string_member(c.metadata, "git_commit_hash")) info.git_commit_hash = *hash;
  return info;
}

persistence::OrchestrationDb& orchestration(DaemonState& state) {
  if (!state.orchestration_db) throw std::runtime_error("the orchestration database is not open");
  return *state.orchestration_db;
}

database::StateDatabase& state_db(DaemonState& state) {
  if (!state.state_db) throw std::runtime_error("the state database is not open");
  return *state.state_db;
}

// Whether orch_checkpoints holds the id.
bool checkpoint_stored(DaemonState& state, const std::string& id) {
  auto conn = persistence::get_connection(orchestration(state));
  SQLite::Statement q(*conn, "SELECT 1 FROM orch_checkpoints WHERE id = ?1");
  q.bind(1, id);
  return q.executeStep();
}

WsResponse checkpoint_not_found(const std::string& id) {
  return protocol::error_response(404, fmt::format("Checkpoint {} not found", id), true);
}

std::string autonomy_key(const std::optional<std::string>& project_id) {
  return project_id ? "autonomy_mode:" + *project_id : std::string("autonomy_mode");
}

WsResponse autonomy_result(protocol::AutonomyMode mode, std::string source) {
  return WsResponse{{ResponseKind::AutonomyModeResult, protocol::AutonomyModeResultData{mode, std::move(source)}}};
}

}  // namespace

WsResponse list_checkpoints(DaemonState& state, const protocol::SessionIdData& request) {
  std::vector<persistence::checkpoint_store::SessionCheckpoint> stored;
  try {
    stored = persistence::checkpoint_store::list_session_checkpoints(orchestration(state), request.session_id);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to list checkpoints: {}", e.what()), true);
  }
  protocol::CheckpointListData list;
  list.checkpoints.reserve(stored.size());
  for (const auto& c : stored) list.checkpoints.push_back(info_of(c));
  return WsResponse{{ResponseKind::CheckpointList, std::move(list)}};
}

WsResponse diff_checkpoint(DaemonState& state, const protocol::CheckpointIdData& request) {
  logger().info("Diff checkpoint {}", request.checkpoint_id);
  if (!checkpoint_stored(state, request.checkpoint_id)) return checkpoint_not_found(request.checkpoint_id);
  // no file contents are recorded with a checkpoint: nothing differs from it
  return WsResponse{{ResponseKind::CheckpointDiff, protocol::CheckpointDiffData{request.checkpoint_id, ""}}};
}

WsResponse revert_checkpoint(DaemonState& state, const protocol::CheckpointIdData& request) {
  logger().info("Revert checkpoint {}", request.checkpoint_id);
  if (!checkpoint_stored(state, request.checkpoint_id)) return checkpoint_not_found(request.checkpoint_id);
  return protocol::error_response(
      501, fmt::format("Checkpoint {} cannot be reverted: no file contents are recorded", request.checkpoint_id),
      true);
}

std::pair<protocol::AutonomyMode, const char*> autonomy_mode_in_force(DaemonState& state,
                                                                      const std::optional<std::string>& project_id) {
  auto& db = state_db(state);
  // a stored value that names no mode counts as none, with a warning
  auto stored = [&](const std::string& key) -> std::optional<protocol::AutonomyMode> {
    auto text = db.get_setting(key);
    if (!text) return std::nullopt;
    auto mode = protocol::autonomy_mode_named(*text);
    if (!mode) logger().warn("Setting {} holds no autonomy mode: \"{}\"", key, *text);
    return mode;
  };
  if (project_id)
    if (auto mode = stored(autonomy_key(project_id))) return {*mode, "project"};
  if (auto mode = stored(autonomy_key(std::nullopt))) return {*mode, "global"};
  return {protocol::AutonomyMode::SemiAuto, "global"};
}

WsResponse get_autonomy_mode(DaemonState& state, const protocol::ProjectIdData& request) {
  auto [mode, source] = autonomy_mode_in_force(state, request.project_id);
  return autonomy_result(mode, source);
}

WsResponse set_autonomy_mode(DaemonState& state, const protocol::SetAutonomyModeData& request) {
  const char* scope = request.project_id ? "project" : "global";
  try {
    state_db(state).set_setting(autonomy_key(request.project_id), protocol::to_string(request.mode));
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to save the autonomy mode: {}", e.what()), true);
  }
  logger().info("Set autonomy mode to {} ({})", protocol::to_string(request.mode), scope);
  return autonomy_result(request.mode, scope);
}

}  // namespace corvanta::daemon::checkpoints_context
