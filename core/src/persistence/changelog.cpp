// The changelog store over orch_changelog, and the JSON form of its events.

#include "corvanta/persistence/changelog.h"

#include <fmt/format.h>

#include <array>

#include "corvanta/crypto/crypto.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/row_values.h"

namespace corvanta::persistence {

namespace fields = json::fields;
using Kind = ChangelogEventType::Kind;

namespace {

constexpr std::array<std::string_view, 13> kTags = {
    "agent_spawned",      "agent_completed",   "task_created",  "task_claimed",    "task_progress",
    "task_completed",     "file_modified",     "checkpoint_created", "session_recovered", "build_started",
    "build_completed",    "error",             "custom"};
constexpr std::array<std::string_view, 13> kNames = {
    "AgentSpawned",  "AgentCompleted", "TaskCreated",  "TaskClaimed",   "TaskProgress", "TaskCompleted", "FileModified",
    "CheckpointCreated", "SessionRecovered", "BuildStarted", "BuildCompleted", "Error", "Custom"};
constexpr std::array<std::string_view, 4> kChangeTypes = {"created", "modified", "deleted", "renamed"};

// The members of each kind, in their written order.
std::vector<std::string_view> members_of(Kind k) {
  switch (k) {
    case Kind::AgentSpawned: return {"agent_type"};
    case Kind::AgentCompleted: return {"success"};
    case Kind::TaskCreated: return {"title", "task_type", "priority"};
    case Kind::TaskClaimed: return {"agent_id"};
    case Kind::TaskProgress: return {"progress_pct", "message"};
    case Kind::TaskCompleted: return {"success", "summary"};
    case Kind::FileModified: return {"path", "change_type", "diff_preview"};
    case Kind::CheckpointCreated: return {"checkpoint_id"};
    case Kind::SessionRecovered: return {"from_checkpoint"};
    case Kind::BuildStarted: return {"project_path"};
    case Kind::BuildCompleted: return {"success", "duration_ms"};
    case Kind::Error: return {"code", "message"};
    case Kind::Custom: return {"name"};
  }
  return {};
}

void write_member(std::string& o, const ChangelogEventType& e, std::string_view m) {
  if (m == "agent_type") return fields::write_string(o, e.agent_type);
  if (m == "success") return fields::write_bool(o, e.success);
  if (m == "title") return fields::write_string(o, e.title);
  if (m == "task_type") return fields::write_string(o, e.task_type);
  if (m == "priority") return fields::write_u8(o, e.priority);
  if (m == "agent_id") return fields::write_string(o, e.agent_id);
  if (m == "progress_pct") return fields::write_u8(o, e.progress_pct);
  if (m == "message") return fields::write_string(o, e.message);
  if (m == "summary") return fields::write_string(o, e.summary);
  if (m == "path") return fields::write_string(o, e.path);
  if (m == "change_type") return fields::write_string(o, kChangeTypes[static_cast<std::size_t>(e.change_type)]);
  if (m == "diff_preview") {
    if (e.diff_preview) return fields::write_string(o, *e.diff_preview);
    o += "null";
    return;
  }
  if (m == "checkpoint_id") return fields::write_string(o, e.checkpoint_id);
  if (m == "from_checkpoint") return fields::write_string(o, e.from_checkpoint);
  if (m == "project_path") return fields::write_string(o, e.project_path);
  if (m == "duration_ms") return fields::write_u64(o, e.duration_ms);
  if (m == "code") return fields::write_u32(o, e.code);
  if (m == "name") return fields::write_string(o, e.name);
}

bool read_member(const json::Value& v, ChangelogEventType& e, std::string_view m, std::string& err) {
  if (m == "agent_type") return fields::read_string(v, e.agent_type, err);
  if (m == "success") return fields::read_bool(v, e.success, err);
  if (m == "title") return fields::read_string(v, e.title, err);
  if (m == "task_type") return fields::read_string(v, e.task_type, err);
  if (m == "priority") return fields::read_u8(v, e.priority, err);
  if (m == "agent_id") return fields::read_string(v, e.agent_id, err);
  if (m == "progress_pct") return fields::read_u8(v, e.progress_pct, err);
  if (m == "message") return fields::read_string(v, e.message, err);
  if (m == "summary") return fields::read_string(v, e.summary, err);
  if (m == "path") return fields::read_string(v, e.path, err);
  if (m == "change_type") {
    std::size_t i = 0;
    if (!fields::read_unit_enum(v, kChangeTypes, i, err)) return false;
    e.change_type = static_cast<FileChangeType>(i);
    return true;
  }
  if (m == "diff_preview") {
    if (v.is_null()) {
      e.diff_preview.reset();
      return true;
    }
    e.diff_preview.emplace();
    return fields::read_string(v, *e.diff_preview, err);
  }
  if (m == "checkpoint_id") return fields::read_string(v, e.checkpoint_id, err);
  if (m == "from_checkpoint") return fields::read_string(v, e.from_checkpoint, err);
  if (m == "project_path") return fields::read_string(v, e.project_path, err);
  if (m == "duration_ms") return fields::read_u64(v, e.duration_ms, err);
  if (m == "code") return fields::read_u32(v, e.code, err);
  if (m == "name") return fields::read_string(v, e.name, err);
  return true;
}

bool read_tag(const json::Value& v, Kind& kind, std::string& err) {
  if (!v.is_string()) {
    err = fields::invalid_type(v, "variant identifier");
    return false;
  }
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == v.as_string()) {
      kind = static_cast<Kind>(i);
      return true;
    }
  err = json::unknown_variant(v.as_string(), kTags);
  return false;
}

bool read_event(const json::Value& v, ChangelogEventType& e, std::string& err) {
  e = ChangelogEventType{};
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) {
      err = json::missing_field("type");
      return false;
    }
    if (!read_tag(a[0], e.kind, err)) return false;
    const auto members = members_of(e.kind);
    const std::string expecting = fmt::format("struct variant ChangelogEventType::{} with {} elements",
                                              kNames[static_cast<std::size_t>(e.kind)], members.size());
    if (a.size() - 1 < members.size()) {
      err = json::invalid_length(a.size() - 1, expecting);
      return false;
    }
    for (std::size_t i = 0; i < members.size(); ++i)
      if (!read_member(a[i + 1], e, members[i], err)) return false;
    return true;
  }
  if (!v.is_object()) {
    err = fields::invalid_type(v, "internally tagged enum ChangelogEventType");
    return false;
  }
  const json::Value* tag = nullptr;
  for (const auto& m : v.as_object())
    if (m.name == "type") {
      if (tag) {
        err = json::duplicate_field("type");
        return false;
      }
      tag = &m.value;
    }
  if (!tag) {
    err = json::missing_field("type");
    return false;
  }
  if (!read_tag(*tag, e.kind, err)) return false;
  const auto members = members_of(e.kind);
  std::vector<bool> seen(members.size(), false);
  for (const auto& m : v.as_object()) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (m.name != members[i]) continue;
      if (seen[i]) {
        err = json::duplicate_field(members[i]);
        return false;
      }
      seen[i] = true;
      if (!read_member(m.value, e, members[i], err)) return false;
    }
  }
  for (std::size_t i = 0; i < members.size(); ++i)
    if (!seen[i] && members[i] != "diff_preview") {
      err = json::missing_field(members[i]);
      return false;
    }
  return true;
}

}  // namespace

std::string_view changelog_event_tag(Kind kind) { return kTags[static_cast<std::size_t>(kind)]; }

std::string write_changelog_event_json(const ChangelogEventType& event) {
  std::string out;
  out.reserve(128);
  out += "{\"type\":";
  fields::write_string(out, changelog_event_tag(event.kind));
  for (std::string_view m : members_of(event.kind)) {
    out += ',';
    fields::write_string(out, m);
    out += ':';
    write_member(out, event, m);
  }
  out += '}';
  return out;
}

json::Result<ChangelogEventType> read_changelog_event_type(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) return v.error();
  ChangelogEventType e;
  std::string err;
  if (!read_event(*v, e, err)) return json::Error(err);
  return e;
}

ChangelogRecord new_changelog_entry(ChangelogEventType event) {
  return ChangelogRecord{crypto::new_uuid(), std::nullopt, std::nullopt, std::nullopt, std::move(event),
                         json::Value(), utc_now()};
}

ChangelogRecord changelog_entry_with_session_id(ChangelogRecord entry, std::string session_id) {
  entry.session_id = std::move(session_id);
  return entry;
}
ChangelogRecord changelog_entry_with_task_id(ChangelogRecord entry, std::string task_id) {
  entry.task_id = std::move(task_id);
  return entry;
}
ChangelogRecord changelog_entry_with_agent_id(ChangelogRecord entry, std::string agent_id) {
  entry.agent_id = std::move(agent_id);
  return entry;
}
ChangelogRecord changelog_entry_with_metadata(ChangelogRecord entry, json::Value metadata) {
  entry.metadata = std::move(metadata);
  return entry;
}

void insert_changelog_entry(const OrchestrationDb& db, const ChangelogRecord& entry) {
  PooledConnection conn = get_connection(db);
  try {
    // A session id that names no orchestration session is a chat session's:
    // it goes to chat_session_id, which has no foreign key to break.
    SQLite::Statement q(*conn,
                        "INSERT INTO orch_changelog (id, session_id, chat_session_id, task_id, agent_id, event_type, "
                        "event_data_json, created_at, metadata_json) VALUES (?1, "
                        "(SELECT id FROM orch_sessions WHERE id = ?2), "
                        "CASE WHEN EXISTS (SELECT 1 FROM orch_sessions WHERE id = ?2) THEN NULL ELSE ?2 END, "
                        "?3, ?4, ?5, ?6, ?7, ?8)");
    q.bind(1, entry.id);
    auto bind_opt = [&](int i, const std::optional<std::string>& v) {
      if (v)
        q.bind(i, *v);
      else
        q.bind(i);
    };
    bind_opt(2, entry.session_id);
    bind_opt(3, entry.task_id);
    bind_opt(4, entry.agent_id);
    q.bind(5, std::string(changelog_event_tag(entry.event.kind)));
    q.bind(6, write_changelog_event_json(entry.event));
    q.bind(7, format_utc_time(entry.created_at));
    if (entry.metadata.is_null()) {
      q.bind(8);
    } else {
      std::string metadata;
      json::Writer(metadata).value(entry.metadata);
      q.bind(8, metadata);
    }
    q.exec();
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
}

std::vector<ChangelogRecord> list_changelog_entries(const OrchestrationDb& db, std::int64_t limit) {
  PooledConnection conn = get_connection(db);
  std::vector<ChangelogRecord> out;
  try {
    SQLite::Statement q(*conn,
                        "SELECT id, COALESCE(session_id, chat_session_id), task_id, agent_id, event_type, "
                        "event_data_json, created_at, metadata_json FROM orch_changelog "
                        "ORDER BY created_at DESC LIMIT ?1");
    q.bind(1, limit);
    while (q.executeStep()) {
      try {
        ChangelogRecord r;
        r.id = sqlite::text(q, 0);
        r.session_id = sqlite::optional_text(q, 1);
        r.task_id = sqlite::optional_text(q, 2);
        r.agent_id = sqlite::optional_text(q, 3);
        (void)sqlite::text(q, 4);  // the tag is in the event's own text too
        const std::string data = sqlite::text(q, 5);
        const std::string created_at = sqlite::text(q, 6);
        const auto metadata = sqlite::optional_text(q, 7);
        if (auto event = read_changelog_event_type(data)) {
          r.event = std::move(event.value());
        } else {
          r.event = ChangelogEventType{.kind = Kind::Custom, .name = "unknown"};
        }
        r.created_at = stored_time_or_now(created_at);
        if (metadata) {
          if (auto m = json::parse(*metadata)) r.metadata = std::move(m.value());
        }
        out.push_back(std::move(r));
      } catch (const sqlite::ColumnError& e) {
        log::logger("corvanta_core::persistence::changelog").debug("Skipping an unreadable orch_changelog row: {}",
                                                                   e.what());
      }
    }
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
  return out;
}

}  // namespace corvanta::persistence
