#include "meetings/meetings.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvanta/crypto/crypto.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/meetings.h"
#include "corvanta/sqlite/sqlite.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::daemon::meetings {

namespace {

using protocol::ResponseKind;
using protocol::WsResponse;
using Values = std::vector<std::optional<std::string>>;

spdlog::logger& lg() { return log::logger("corvanta_daemon::meetings"); }

std::string meeting_key(std::string_view id) { return fmt::format("meeting:{}", id); }
std::string index_key(std::string_view project_id) { return fmt::format("meetings:{}", project_id); }
std::string recording_key(std::string_view id) { return fmt::format("recording:{}", id); }

text::Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string time_text(text::Timestamp t) {
  return text::format_rfc3339(t, {.offset = text::Rfc3339Style::Offset::plus_zero});
}

// A stored record: a JSON object. Text that does not parse, or parses to
// anything else, is no record.
std::optional<json::Value> record_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Sets a member, replacing every member of that name a record read from
// elsewhere may hold twice.
void set(json::Value& record, std::string_view name, json::Value value) {
  json::Object& members = record.as_object();
  auto first = std::find_if(members.begin(), members.end(), [&](const json::Member& m) { return m.name == name; });
  if (first == members.end()) {
    members.push_back(json::Member{std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  members.erase(std::remove_if(std::next(first), members.end(), [&](const json::Member& m) { return m.name == name; }),
                members.end());
}

std::optional<std::string> string_member(const json::Value& record, std::string_view name) {
  const json::Value* v = record.find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The project's meeting ids; a missing index, or one that is not an array
// of strings, is an empty one.
std::vector<std::string> index_of(const std::optional<std::string>& text) {
  std::vector<std::string> ids;
  if (!text) return ids;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_array()) return ids;
  for (const json::Value& e : parsed->as_array()) {
    if (!e.is_string()) return {};
    ids.push_back(e.as_string());
  }
  return ids;
}

std::string index_text(const std::vector<std::string>& ids) {
  json::Array array;
  array.reserve(ids.size());
  for (const std::string& id : ids) array.emplace_back(id);
  return json::to_string(json::Value(std::move(array)));
}

// A meeting with a non-empty created_by is changed only by that account.
bool may_change(const json::Value& meeting, const AccountId& account) {
  const auto by = string_member(meeting, "created_by");
  if (!by || by->empty()) return true;
  return account && *account == *by;
}

bool is_ended(const json::Value& meeting) { return string_member(meeting, "status") == "ended"; }

WsResponse not_found(const std::string& meeting_id) {
  return protocol::error_response(404, fmt::format("Meeting not found: {}", meeting_id), false);
}
WsResponse load_failure() { return protocol::error_response(500, "Failed to load meeting record", true); }
WsResponse not_authorized() { return protocol::error_response(403, "Not authorized to modify this meeting", false); }
WsResponse store_failure(const std::string& why) {
  return protocol::error_response(500, fmt::format("Failed to store meeting data: {}", why), true);
}

// Runs `change` over the keys' stored values in one transaction; each value
// it leaves set is written. A failure before `change` decided is a failed
// load (`load_error` gets the text); after, a failed store, and nothing of
// the request is stored.
enum class Outcome { done, load_failed, store_failed };
Outcome in_transaction(database::StateDatabase& db, const std::vector<std::string>& keys,
                       const std::function<bool(Values&)>& change, std::string& error) {
  bool decided = false;
  try {
    db.update_settings(keys, [&](Values& values) {
      const bool write = change(values);
      decided = true;
      return write;
    });
    return Outcome::done;
  } catch (const database::Error& e) {
    error = e.what();
    return decided ? Outcome::store_failed : Outcome::load_failed;
  }
}

std::uint64_t whole_seconds_between(const std::string& started, text::Timestamp stopped) {
  const auto start = text::parse_rfc3339(started);
  if (!start) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stopped - *start).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

WsResponse create_meeting(database::StateDatabase& db, const protocol::MeetingCreateData& request,
                          const AccountId& account) {
  const std::string id = "meeting-" + crypto::new_uuid();
  json::Object record;
  record.push_back({"id", id});
  record.push_back({"project_id", request.project_id});
  record.push_back({"title", request.title});
  record.push_back({"status", "active"});
  record.push_back({"scheduled_at", request.scheduled_at ? json::Value(*request.scheduled_at) : json::Value()});
  record.push_back(
      {"duration_minutes", request.duration_minutes ? json::Value(*request.duration_minutes) : json::Value()});
  record.push_back({"created_at", time_text(now())});
  record.push_back({"created_by", account.value_or("")});
  record.push_back({"participants", json::Array{}});
  const std::string record_text = json::to_string(json::Value(std::move(record)));

  std::string error;
  const Outcome outcome = in_transaction(
      db, {meeting_key(id), index_key(request.project_id)},
      [&](Values& v) {
        std::vector<std::string> ids = index_of(v[1]);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        v[0] = record_text;
        v[1] = index_text(ids);
        return true;
      },
      error);
  if (outcome != Outcome::done) return store_failure(error);
  return WsResponse{{ResponseKind::MeetingCreated, protocol::MeetingCreatedData{id, request.title}}};
}

WsResponse join_meeting(database::StateDatabase& db, const std::string& meeting_id) {
  std::string role = "participant";
  std::string error;
  const Outcome outcome = in_transaction(
      db, {meeting_key(meeting_id)},
      [&](Values& v) {
        if (!v[0]) {
          role = "host";
          return false;
        }
        auto meeting = record_of(v[0]);
        if (!meeting) return false;
        set(*meeting, "status", "active");
        v[0] = json::to_string(*meeting);
        return true;
      },
      error);
  if (outcome == Outcome::store_failed) return store_failure(error);
  if (outcome == Outcome::load_failed)
    lg().warn("MeetingJoin: failed to load meeting record for {}: {}; defaulting to participant", meeting_id, error);
  protocol::MeetingJoinedData joined{meeting_id, "mtk-" + crypto::new_uuid(), meeting_id, role};
  return WsResponse{{ResponseKind::MeetingJoined, std::move(joined)}};
}

WsResponse end_meeting(database::StateDatabase& db, const std::string& meeting_id, const AccountId& account) {
  std::optional<WsResponse> refusal;
  std::string error;
  const Outcome outcome = in_transaction(
      db, {meeting_key(meeting_id)},
      [&](Values& v) {
        if (!v[0]) {
          refusal = not_found(meeting_id);
          return false;
        }
        auto meeting = record_of(v[0]);
        if (!meeting) {
          refusal = protocol::error_response(500, "Failed to parse meeting record", true);
          return false;
        }
        if (!may_change(*meeting, account)) {
          refusal = not_authorized();
          return false;
        }
        if (is_ended(*meeting)) {
          refusal = protocol::error_response(409, "Meeting is already ended", false);
          return false;
        }
        set(*meeting, "status", "ended");
        set(*meeting, "ended_at", time_text(now()));
        v[0] = json::to_string(*meeting);
        return true;
      },
      error);
  if (outcome == Outcome::load_failed) return load_failure();
  if (outcome == Outcome::store_failed) return store_failure(error);
  if (refusal) return std::move(*refusal);
  return WsResponse{{ResponseKind::MeetingEnded, protocol::MeetingIdData{meeting_id}}};
}

WsResponse start_recording(database::StateDatabase& db, const std::string& meeting_id, const AccountId& account) {
  const std::string recording_id = "rec-" + crypto::new_uuid();
  std::optional<WsResponse> refusal;
  std::string error;
  const Outcome outcome = in_transaction(
      db, {meeting_key(meeting_id), recording_key(recording_id)},
      [&](Values& v) {
        if (!v[0]) {
          refusal = not_found(meeting_id);
          return false;
        }
        // a meeting text that does not read is recorded all the same
        auto meeting = record_of(v[0]);
        if (meeting && !may_change(*meeting, account)) {
          refusal = not_authorized();
          return false;
        }
        if (meeting && is_ended(*meeting)) {
          refusal = protocol::error_response(403, "Cannot record an ended meeting", false);
          return false;
        }
        const std::string started = time_text(now());
        v[0].reset();
        if (meeting) {
          set(*meeting, "recording_id", recording_id);
          set(*meeting, "recording_started_at", started);
          set(*meeting, "is_recording", true);
          v[0] = json::to_string(*meeting);
        }
        json::Object recording;
        recording.push_back({"recording_id", recording_id});
        recording.push_back({"meeting_id", meeting_id});
        recording.push_back({"started_at", started});
        recording.push_back({"stopped_at", json::Value()});
        recording.push_back({"status", "recording"});
        v[1] = json::to_string(json::Value(std::move(recording)));
        return true;
      },
      error);
  if (outcome == Outcome::load_failed) return load_failure();
  if (outcome == Outcome::store_failed) return store_failure(error);
  if (refusal) return std::move(*refusal);
  return WsResponse{
      {ResponseKind::MeetingRecordingStarted, protocol::MeetingIdRecordingIdData{meeting_id, recording_id}}};
}

WsResponse stop_recording(database::StateDatabase& db, const std::string& meeting_id, const std::string& recording_id,
                          const AccountId& account) {
  std::optional<WsResponse> refusal;
  protocol::MeetingRecordingStoppedData stopped{meeting_id, recording_id, "", "", 0};
  std::string error;
  const Outcome outcome = in_transaction(
      db, {meeting_key(meeting_id), recording_key(recording_id)},
      [&](Values& v) {
        if (!v[0]) {
          refusal = not_found(meeting_id);
          return false;
        }
        auto meeting = record_of(v[0]);
        if (meeting && !may_change(*meeting, account)) {
          refusal = not_authorized();
          return false;
        }
        if (meeting && is_ended(*meeting)) {
          refusal = protocol::error_response(403, "Cannot stop recording on an ended meeting", false);
          return false;
        }
        const text::Timestamp at = now();
        stopped.stopped_at = time_text(at);
        // only the meeting's own recording: the permission checked above
        // is this meeting's, not another's
        auto recording = record_of(v[1]);
        v[1].reset();
        if (recording && string_member(*recording, "meeting_id") == meeting_id) {
          stopped.started_at = string_member(*recording, "started_at").value_or("");
          stopped.duration_secs = whole_seconds_between(stopped.started_at, at);
          set(*recording, "stopped_at", stopped.stopped_at);
          set(*recording, "status", "stopped");
          set(*recording, "duration_secs", stopped.duration_secs);
          v[1] = json::to_string(*recording);
        }
        v[0].reset();
        if (meeting) {
          set(*meeting, "is_recording", false);
          set(*meeting, "recording_id", json::Value());
          v[0] = json::to_string(*meeting);
        }
        return true;
      },
      error);
  if (outcome == Outcome::load_failed) return load_failure();
  if (outcome == Outcome::store_failed) return store_failure(error);
  if (refusal) return std::move(*refusal);
  return WsResponse{{ResponseKind::MeetingRecordingStopped, std::move(stopped)}};
}

WsResponse list_meetings(database::StateDatabase& db, const std::string& project_id,
                         const std::optional<std::string>& status) {
  protocol::MeetingListResultData out;
  try {
    // the index and its meetings in one read: two statements, not one per meeting
    db.transaction([&](SQLite::Database& c) {
      SQLite::Statement index(c, "SELECT value FROM settings WHERE key = ?1");
      index.bind(1, index_key(project_id));
      const std::vector<std::string> ids =
          index_of(index.executeStep() ? sqlite::optional_text(index, 0) : std::nullopt);
      if (ids.empty()) return;
      std::vector<std::string> keys;
      keys.reserve(ids.size());
      for (const std::string& id : ids) keys.push_back(meeting_key(id));
      SQLite::Statement rows(c, "SELECT key, value FROM settings WHERE key IN (SELECT value FROM json_each(?1))");
      rows.bind(1, index_text(keys));
      std::unordered_map<std::string, std::string> stored;
      while (rows.executeStep()) {
        std::optional<std::string> value = sqlite::optional_text(rows, 1);
        if (value) stored.emplace(sqlite::text(rows, 0), std::move(*value));
      }
      for (const std::string& key : keys) {
        auto it = stored.find(key);
        if (it == stored.end()) continue;
        auto meeting = record_of(it->second);
        if (!meeting) continue;
        if (status && string_member(*meeting, "status").value_or("unknown") != *status) continue;
        out.meetings.push_back(std::move(*meeting));
      }
    });
  } catch (const std::exception& e) {
    lg().warn("MeetingList: failed to read the meetings of project {}: {}", project_id, e.what());
    out.meetings.clear();
  }
  return WsResponse{{ResponseKind::MeetingListResult, std::move(out)}};
}

}  // namespace corvanta::daemon::meetings
