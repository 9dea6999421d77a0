// Checkpoints, approvals and the autonomy mode.

#include <algorithm>
#include <fmt/format.h>

#include <charconv>

#include "checkpoints_context/checkpoints_context.h"
#include "corvanta/agent/approvals.h"
#include "corvanta/agent/checkpoints/checkpoints.h"
#include "corvanta/persistence/row_values.h"
#include "corvanta/persistence/session.h"
#include "events/event_bus.h"
#include "corvanta/database/state_database.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/checkpoint_store.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/utf8.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::checkpoints_context {
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

// The logger is looked up once, on the first call, and the reference is kept for later ones.
spdlog::logger& logger() {
  static auto& lg = log::logger("corvanta_daemon::checkpoints_context");
  return lg;
}

// Null when the key is missing or holds something other than a string. The pointer leads into the
// metadata, so the checkpoint has to outlive its use.
const std::string* string_member(const persistence::checkpoint_store::CheckpointMetadata& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->second.is_string() ? &it->second.as_string() : nullptr;
}

// An array of strings only; anything else lists no file.
std::vector<std::string> files_changed(const persistence::checkpoint_store::CheckpointMetadata& m,
                                       const char* key = "files_changed") {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : it->second.as_array()) {
    // One element of another type voids the whole list, so a caller never sees part of a damaged
    // one.
    if (!v.is_string()) return {};
    out.push_back(v.as_string());
  }
  return out;
}

// Builds the client's view of a stored checkpoint from its row and its loose metadata. Missing
// metadata never fails the listing: the agent becomes "unknown" and the other members stay empty
// or unset.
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
  // Set only when there are names, so a checkpoint that created nothing leaves the member unset
  // and does not send an empty list.
  if (auto created = files_changed(c.metadata, "files_created"); !created.empty())
    info.files_created = std::move(created);
  if (const std::string* hash = string_member(c.metadata, "git_commit_hash")) info.git_commit_hash = *hash;
  return info;
}

// Throws when the database is not open. The request handlers call it inside their try blocks,
// which turns that into the same 500 answer as a failed query.
persistence::OrchestrationDb& orchestration(DaemonState& state) {
  if (!state.orchestration_db) throw std::runtime_error("the orchestration database is not open");
  return *state.orchestration_db;
}

// The counterpart for the settings database, with the same throw when it is not open.
database::StateDatabase& state_db(DaemonState& state) {
  if (!state.state_db) throw std::runtime_error("the state database is not open");
  return *state.state_db;
}

WsResponse checkpoint_not_found(const std::string& id) {
  return protocol::error_response(404, fmt::format("Checkpoint {} not found", id), true);
}

// Where a chat checkpoint's snapshots are: the project and the tag in the
// shadow repository; none for a checkpoint that recorded no files.
struct SnapshotPlace {
  std::filesystem::path project_root;
  std::string tag;
};
std::optional<SnapshotPlace> snapshot_place(const persistence::checkpoint_store::SessionCheckpoint& c) {
  const std::string* root = string_member(c.metadata, "project_root");
  const std::string* tag = string_member(c.metadata, "tag");
  // All of these have to hold before a tag reaches the shadow repository. A stored text that is
  // not shaped like a checkpoint tag counts as no snapshot, not as an error.
  if (!root || !tag || root->empty() || !agent::checkpoints::is_checkpoint_tag(*tag)) return std::nullopt;
  return SnapshotPlace{*root, *tag};
}

WsResponse no_snapshots(const std::string& id) {
  return protocol::error_response(409, fmt::format("Checkpoint {} holds no file snapshots to restore", id), true);
}

// A path as the call named it, relative to the project when it lies inside.
std::string project_relative(const std::filesystem::path& root, const std::string& file) {
  // The comparison is purely lexical and does not touch the disk. With root /p, "/p/src/../a.txt"
  // becomes "a.txt", while "/q/b.txt" would become "../q/b.txt" and is therefore returned as it
  // was given.
  std::filesystem::path p(file);
  if (!p.is_absolute()) return p.lexically_normal().string();
  auto rel = p.lexically_normal().lexically_relative(root.lexically_normal());
  // The empty test comes first because begin() of an empty path must not be dereferenced;
  // lexically_relative gives an empty path when no relative form exists.
  if (rel.empty() || *rel.begin() == "..") return file;
  return rel.string();
}

// The one place where the setting's name is built, shared by reading and writing so that they
// cannot drift apart. Project "p1" uses "autonomy_mode:p1"; without a project the key is plain
// "autonomy_mode".
std::string autonomy_key(const std::optional<std::string>& project_id) {
  return project_id ? "autonomy_mode:" + *project_id : std::string("autonomy_mode");
}

// A restore, kept in the session's conversation where it happened: what it
// put back, in the words the window shows it with.
void record_restore(DaemonState& state, const persistence::checkpoint_store::SessionCheckpoint& c) {
  // The note is an extra: without a state database the restore still stands and simply goes
  // unrecorded.
  if (!state.state_db) return;
  // the files the call created are gone again, the others put back
  const std::vector<std::string> created = files_changed(c.metadata, "files_created");
  std::string files, deleted;
  for (const auto& f : files_changed(c.metadata)) {
    // Each changed file goes to one of two lists. With changed files a.txt and b.txt, of which
    // b.txt was created, and the tool "edit", the message reads "Restored a.txt from before edit,
    // and deleted b.txt, which edit created".
    std::string& into = std::find(created.begin(), created.end(), f) == created.end() ? files : deleted;
    into += (into.empty() ? "" : ", ") + f;
  }
  const std::string* named = string_member(c.metadata, "tool_name");
  const std::string tool = named && !named->empty() ? *named : std::string();
  database::ChatMessageRow row;
  row.session_id = c.session_id;
  row.sender = "system";
  if (deleted.empty()) {
    // A checkpoint can lack a usable file list, and the sentence still needs an object.
    if (files.empty()) files = "the checkpoint's files";
    row.content = !tool.empty() ? fmt::format("Restored {} from before {}", files, tool) : "Restored " + files;
  } else {
    const std::string creator = tool.empty() ? std::string("the call") : tool;
    row.content = files.empty() ? fmt::format("Restored the project from before {}: deleted {}, which {} created",
                                              creator, deleted, creator)
                                : fmt::format("Restored {} from before {}, and deleted {}, which {} created", files,
                                              creator, deleted, creator);
  }
  row.created_at =
      text::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                           {.offset = text::Rfc3339Style::Offset::plus_zero});
  // The files are already back on disk at this point, so a failed insert is only logged and must
  // not turn a finished revert into an error answer.
  try {
    state.state_db->append_chat_message(row);
  } catch (const std::exception& e) {
    logger().warn("The restore of checkpoint {} is not kept in its conversation: {}", c.id, e.what());
  }
}

// Shared by the getter and the setter, so both answer with the same response kind. The source is
// "project" or "global", the level the mode was taken from or saved at.
WsResponse autonomy_result(protocol::AutonomyMode mode, std::string source) {
  return WsResponse{{ResponseKind::AutonomyModeResult, protocol::AutonomyModeResultData{mode, std::move(source)}}};
}

}  // namespace

WsResponse list_checkpoints(DaemonState& state, const protocol::SessionIdData& request) {
  std::vector<persistence::checkpoint_store::SessionCheckpoint> stored;
  try {
    // Opening the database is part of the try, so a closed one is reported like a failed read. A
    // session without checkpoints gives an empty list, not an error.
    stored = persistence::checkpoint_store::list_session_checkpoints(orchestration(state), request.session_id);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to list checkpoints: {}", e.what()), true);
  }
  protocol::CheckpointListData list;
  list.checkpoints.reserve(stored.size());
  for (const auto& c : stored) list.checkpoints.push_back(info_of(c));
  return WsResponse{{ResponseKind::CheckpointList, std::move(list)}};
}

// Reads the checkpoint's row, finds its snapshot and returns the diff of that one tag; nothing is
// changed. An unknown id gives 404, a checkpoint without snapshots 409, and a failing database or
// repository 500.
WsResponse diff_checkpoint(DaemonState& state, const protocol::CheckpointIdData& request) {
  logger().info("Diff checkpoint {}", request.checkpoint_id);
  std::optional<persistence::checkpoint_store::SessionCheckpoint> stored;
  try {
    stored = persistence::checkpoint_store::load_checkpoint(orchestration(state), request.checkpoint_id);
  } catch (const std::exception& e) {
    return protocol::error_response(
        500, fmt::format("Failed to read checkpoint {}: {}", request.checkpoint_id, e.what()), true);
  }
  if (!stored) return checkpoint_not_found(request.checkpoint_id);
  auto place = snapshot_place(*stored);
  if (!place) return no_snapshots(request.checkpoint_id);
  std::string diff;
  try {
    agent::checkpoints::CheckpointManager manager(place->project_root);
    diff = agent::checkpoints::diff_checkpoint(manager, place->tag);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Diff failed: {}", e.what()), true);
  }
  return WsResponse{{ResponseKind::CheckpointDiff, protocol::CheckpointDiffData{request.checkpoint_id, std::move(diff)}}};
}

// Takes the session back to the state before the chosen checkpoint by rolling back that checkpoint
// and the later ones of its session. It reads everything first, changes the files next, and only
// after that writes the conversation note and announces the event, so a failed rollback announces
// nothing.
WsResponse revert_checkpoint(DaemonState& state, const protocol::CheckpointIdData& request) {
  logger().info("Revert checkpoint {}", request.checkpoint_id);
  namespace store = persistence::checkpoint_store;
  std::optional<store::SessionCheckpoint> stored;
  std::vector<store::SessionCheckpoint> session;
  try {
    stored = store::load_checkpoint(orchestration(state), request.checkpoint_id);
    // The session's checkpoints are needed as well as the chosen one, because files edited later
    // have their older content only in the later snapshots.
    if (stored) session = store::list_session_checkpoints(orchestration(state), stored->session_id);
  } catch (const std::exception& e) {
    return protocol::error_response(
        500, fmt::format("Failed to read checkpoint {}: {}", request.checkpoint_id, e.what()), true);
  }
  if (!stored) return checkpoint_not_found(request.checkpoint_id);
  // Checked on the chosen checkpoint by itself: later ones may have snapshots, but rolling back
  // only those would not reach the state that was asked for.
  if (!snapshot_place(*stored)) return no_snapshots(request.checkpoint_id);
  // newest first down to the chosen one: a file edited twice ends as the
  // chosen checkpoint holds it, a file edited later only as it was then
  std::vector<SnapshotPlace> places;
  for (const auto& c : session) {
    // Older checkpoints stay untouched. With checkpoints at 10:01, 10:02 and 10:03, going back to
    // 10:02 takes 10:03 and then 10:02. The loop keeps the order of the listing, so the store has
    // to list the newest first.
    if (c.created_at < stored->created_at && c.id != stored->id) continue;
    // Later checkpoints that recorded no files have nothing to put back and are passed over.
    if (auto place = snapshot_place(c)) places.push_back(std::move(*place));
  }
  // the checkpoints of one project go back as one change, all of their
  // files or none
  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> changes;
  for (auto& place : places) {
    // Only the last group is compared, so neighbours with the same root share a group and the
    // newest-first order holds across groups. Roots A, A, B give A with two tags and then B with
    // one.
    if (changes.empty() || changes.back().first != place.project_root)
      changes.emplace_back(place.project_root, std::vector<std::string>{});
    // Moves the tag out but leaves the entry in place, so places.size() is still the number of
    // checkpoints when it is logged at the end.
    changes.back().second.push_back(std::move(place.tag));
  }
  std::size_t restored = 0;
  std::vector<std::string> put_back;  // of earlier projects, when a later one fails
  for (const auto& [root, tags] : changes) {
    try {
      // A manager serves one project root, so each group gets its own.
      agent::checkpoints::CheckpointManager manager(root);
      for (const auto& file : agent::checkpoints::rollback_to_checkpoints(manager, tags))
        put_back.push_back(text::utf8_lossy((root / file).string()));
      // put_back collects over all groups, so its size is the running total and not the count of
      // this group alone.
      restored = put_back.size();
    } catch (const std::exception& e) {
      std::string what = fmt::format("Rollback failed: {}", e.what());
      // Groups before the failing one stay restored. Their files are named in the answer, because
      // the caller would otherwise take the error to mean that nothing had changed.
      if (!put_back.empty()) {
        what += "; restored already, in another project folder: ";
        for (std::size_t i = 0; i < put_back.size(); ++i) what += (i ? ", " : "") + put_back[i];
      }
      return protocol::error_response(500, std::move(what), true);
    }
  }
  // a revert that put nothing back is no revert
  if (restored == 0) return no_snapshots(request.checkpoint_id);
  logger().info("Checkpoint {} reverted: {} checkpoint(s), {} file(s)", request.checkpoint_id, places.size(), restored);
  // Describes the chosen checkpoint only; files that came back from later checkpoints are not
  // named in the note.
  record_restore(state, *stored);
  // The bus is optional; without one the revert succeeds and no event is sent.
  if (state.event_bus)
    state.event_bus->publish(
        protocol::WsEvent{{protocol::EventKind::CheckpointReverted,
                           protocol::SessionIdCheckpointIdData{stored->session_id, request.checkpoint_id}}});
  return WsResponse{
      {ResponseKind::Ok, protocol::MessageData{fmt::format("Checkpoint {} reverted", request.checkpoint_id)}}};
}

// Stores a checkpoint that has just been taken and announces it. The metadata written here is what
// listing, diffing and reverting read back later by the same key names, so renaming a key on one
// side makes that value disappear on the other.
protocol::CheckpointCreatedData record_checkpoint(DaemonState& state, const agent::checkpoints::TakenCheckpoint& taken) {
  persistence::checkpoint_store::SessionCheckpoint c;
  // The tag doubles as the row's id, so the id a client sends back leads straight to the snapshot.
  c.id = taken.tag;
  c.session_id = taken.session_id;
  c.created_at = persistence::utc_now();
  // The store keeps a session snapshot with each checkpoint. This one carries the session's id, a
  // fallback configuration for the project folder and one shared time; it is not a copy of the
  // live session.
  c.session_snapshot.id = taken.session_id;
  c.session_snapshot.config = persistence::fallback_session_config(taken.project_root.string());
  c.session_snapshot.state = persistence::SessionState::Running;
  c.session_snapshot.created_at = c.created_at;
  c.session_snapshot.updated_at = c.created_at;
  c.session_snapshot.last_checkpoint_id = taken.tag;
  json::Array files;
  std::vector<std::string> names;
  // The names are kept twice: as JSON values for the stored row and as strings for the event and
  // the description.
  for (const auto& f : taken.files) {
    names.push_back(project_relative(taken.project_root, f));
    files.emplace_back(names.back());
  }
  // the files the call creates: putting the checkpoint back deletes them
  json::Array created_files;
  std::vector<std::string> created_names;
  for (const auto& f : taken.created) {
    created_names.push_back(project_relative(taken.project_root, f));
    created_files.emplace_back(created_names.back());
  }
  std::string listed;
  for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + n;
  // Two files a.txt and b.txt changed by "edit" give "Before edit a.txt, b.txt"; a call that names
  // none gives "Before edit (no file)".
  const std::string description =
      fmt::format("Before {} {}", taken.tool_name, listed.empty() ? std::string("(no file)") : listed);
  c.metadata["agent_id"] = json::Value("orchestrator");
  c.metadata["description"] = json::Value(description);
  c.metadata["files_changed"] = json::Value(std::move(files));
  // Left out when nothing is created; reading the missing key gives an empty list, so both forms
  // mean the same.
  if (!created_files.empty()) c.metadata["files_created"] = json::Value(std::move(created_files));
  if (taken.commit) c.metadata["git_commit_hash"] = json::Value(*taken.commit);
  // This root and the tag below are what snapshot_place requires. Without either, a diff or revert
  // of the checkpoint would be answered with 409.
  c.metadata["project_root"] = json::Value(taken.project_root.string());
  c.metadata["tag"] = json::Value(taken.tag);
  c.metadata["tool_name"] = json::Value(taken.tool_name);
  // Saved before the event goes out. If saving throws, the exception reaches the caller and no
  // client hears of a checkpoint that it could not load.
  persistence::checkpoint_store::save_checkpoint(orchestration(state), c);
  // The names are moved here, which is possible only because the description has already been
  // built from them.
  protocol::CheckpointCreatedData created{taken.session_id, taken.tag, description, std::move(names), std::nullopt};
  if (!created_names.empty()) created.files_created = std::move(created_names);
  if (state.event_bus) state.event_bus->publish(protocol::WsEvent{{protocol::EventKind::CheckpointCreated, created}});
  return created;
}

// Finds the mode that applies: the project's own setting, then the global one, then SemiAuto. The
// second value names the level that decided and points to a string literal, so it stays valid
// after the return. Throws when the state database is not open.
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
  // A project whose stored value is missing or unreadable falls through to the global setting
  // instead of failing.
  if (project_id)
    if (auto mode = stored(autonomy_key(project_id))) return {*mode, "project"};
  if (auto mode = stored(autonomy_key(std::nullopt))) return {*mode, "global"};
  // The built-in default is reported as "global" too, so a client cannot tell it from a stored
  // global SemiAuto.
  return {protocol::AutonomyMode::SemiAuto, "global"};
}

WsResponse get_autonomy_mode(DaemonState& state, const protocol::ProjectIdData& request) {
  auto [mode, source] = autonomy_mode_in_force(state, request.project_id);
  return autonomy_result(mode, source);
}

WsResponse set_autonomy_mode(DaemonState& state, const protocol::SetAutonomyModeData& request) {
  const char* scope = request.project_id ? "project" : "global";
  try {
    // Writes only the level that was asked for. A new global mode therefore does not change a
    // project that has a valid mode of its own.
    state_db(state).set_setting(autonomy_key(request.project_id), protocol::to_string(request.mode));
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to save the autonomy mode: {}", e.what()), true);
  }
  logger().info("Set autonomy mode to {} ({})", protocol::to_string(request.mode), scope);
  return autonomy_result(request.mode, scope);
}

// Reads the limit from the environment at each call. An unset or empty variable gives the default
// silently; a value that does not fit gives it with a warning.
std::chrono::seconds approval_time_limit() {
  const std::chrono::seconds fallback = agent::kDefaultApprovalLimit;
  auto text = text::utf8_env(kApprovalTimeoutVariable);
  if (!text || text->empty()) return fallback;
  std::uint64_t secs = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), secs);
  // The whole text has to be a number from 1 to 86400: "90" is taken, while "90s", "0", "-5" and
  // "86401" are refused.
  if (ec == std::errc{} && end == text->data() + text->size() && secs > 0 && secs <= 86'400)
    return std::chrono::seconds(secs);
  logger().warn("{}={} is not a number of seconds from 1 to 86400; using {} s", kApprovalTimeoutVariable, *text,
                fallback.count());
  return fallback;
}

// Translates the autonomy mode in force into the rule for which calls ask first: Supervised gives
// changes, SemiAuto gives acting and FullAuto gives none.
agent::ApprovalPolicy approval_policy_in_force(DaemonState& state, const std::optional<std::string>& project_id) {
  protocol::AutonomyMode mode = protocol::AutonomyMode::SemiAuto;
  try {
    mode = checkpoints_context::autonomy_mode_in_force(state, project_id).first;
  } catch (const std::exception& e) {
    // A settings read that fails must not stop the caller. The mode set at the top is still
    // SemiAuto here, so an error never leads to FullAuto.
    logger().warn("The autonomy mode could not be read, so calls ask as under SemiAuto: {}", e.what());
  }
  switch (mode) {
    case protocol::AutonomyMode::Supervised: return agent::ApprovalPolicy::changes;
    case protocol::AutonomyMode::FullAuto: return agent::ApprovalPolicy::none;
    // SemiAuto leaves the switch and shares the final return with any value outside the
    // enumerators. With no default label, a compiler can warn when a new mode is not handled here.
    case protocol::AutonomyMode::SemiAuto: break;
  }
  return agent::ApprovalPolicy::acting;
}

}  // namespace corvanta::daemon::checkpoints_context
