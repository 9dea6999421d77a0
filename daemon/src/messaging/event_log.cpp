// Undo, export, replay and event detail of the session event log.

#include "messaging/event_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/changelog.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/messaging.h"
#include "corvanta/runtime/broadcast.h"
#include "corvanta/text/rfc3339.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::messaging {
namespace {

using protocol::WsResponse;

auto& lg() { return log::logger("corvanta_daemon::handlers::events"); }

// The newest entries GetEventDetail looks among.
constexpr std::int64_t kDetailWindow = 1000;

database::StateDatabase& db_of(database::StateDatabase* db) {
  if (db == nullptr) throw database::Error("state database not open");
  return *db;
}

void write_message(json::Writer& w, const database::ChatMessageRow& m) {
  w.begin_object()
      .field("session_id", m.session_id)
      .field("message_id", m.message_id)
      .field("sender", m.sender)
      .field("sender_name", m.sender_name)
      .field("content", m.content)
      .field("thinking", m.thinking)
      .field("tool_calls_json", m.tool_calls_json)
      .field("images_json", m.images_json)
      .field("tokens_used", m.tokens_used)
      .field("created_at", m.created_at)
      .field("is_partial", m.is_partial)
      .end_object();
}

// The event as {type, fields...}: every field of its kind present (an
// absent optional as null), keys sorted by the writer.
json::Value event_object(const persistence::ChangelogEventType& event) {
  auto v = json::parse(persistence::write_changelog_event_json(event));
  json::Value out = v.ok() && v->is_object() ? std::move(*v) : json::Value(json::Object{});
  if (event.kind == persistence::ChangelogEventType::Kind::FileModified && out.find("diff_preview") == nullptr) {
    out.as_object().push_back({"diff_preview", json::Value()});
  }
  return out;
}

}  // namespace

WsResponse handle_undo_events(database::StateDatabase* db, const std::string& session_id, std::uint32_t count) {
  std::vector<database::ChatMessageRow> messages;
  try {
    messages = db_of(db).list_chat_messages(session_id);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to load session messages: {}", e.what()), true);
  }
  const auto undone = static_cast<std::uint32_t>(std::min<std::size_t>(count, messages.size()));
  if (undone > 0) {
    try {
      db_of(db).delete_last_chat_messages(session_id, undone);
    } catch (const std::exception& e) {
      return protocol::error_response(500, fmt::format("Failed to truncate session messages: {}", e.what()), true);
    }
    lg().info("Undid {} events in session {}", undone, session_id);
  }
  return WsResponse{{protocol::ResponseKind::UndoResult, protocol::UndoResultData{undone, true}}};
}

WsResponse handle_export_session_events(database::StateDatabase* db, const std::string& session_id,
                                        const std::optional<std::string>& format) {
  const std::string chosen = format.value_or("json");
  std::vector<database::ChatMessageRow> messages;
  try {
    messages = db_of(db).list_chat_messages(session_id);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to load session messages: {}", e.what()), true);
  }
  if (chosen != "json") {
    return protocol::error_response(400, fmt::format("Unsupported export format: {}", chosen), true);
  }
  std::string content;
  json::Writer w(content, json::Style::pretty);
  w.begin_array();
  for (const auto& m : messages) write_message(w, m);
  w.end_array();
  return WsResponse{
      {protocol::ResponseKind::SessionEventsExport, protocol::ContentFormatData{std::move(content), "json"}}};
}

WsResponse handle_replay_session(DaemonState& state, const std::string& session_id) {
  lg().info("Replay requested for session {}", session_id);
  // for those listening now, not kept for replay; no listener: dropped
  if (state.event_sender) {
    (void)state.event_sender->send(
        protocol::WsEvent{{protocol::EventKind::SessionReplayStarted, protocol::SessionIdData{session_id}}});
  }
  return WsResponse{{protocol::ResponseKind::ReplayStarted, protocol::SessionIdData{session_id}}};
}

WsResponse handle_get_event_detail(const persistence::ChangelogStore* store, const std::string& event_id) {
  std::vector<persistence::ChangelogRecord> entries;
  try {
    if (store == nullptr) throw std::runtime_error("orchestration database not open");
    entries = store->list(kDetailWindow);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to load changelog: {}", e.what()), true);
  }
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const persistence::ChangelogRecord& r) { return r.id == event_id; });
  if (it == entries.end()) return protocol::error_response(404, fmt::format("Event '{}' not found", event_id), true);

  auto optional_value = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); };
  json::Object entry;
  entry.push_back({"id", json::Value(it->id)});
  entry.push_back({"session_id", optional_value(it->session_id)});
  entry.push_back({"task_id", optional_value(it->task_id)});
  entry.push_back({"agent_id", optional_value(it->agent_id)});
  entry.push_back({"event_type", event_object(it->event)});
  entry.push_back({"data", it->metadata});
  entry.push_back({"timestamp", json::Value(text::format_rfc3339(it->created_at))});
  // built at run time: the writer sorts the keys of both objects
  std::string text;
  json::Writer(text).any(json::Value(std::move(entry)));
  auto sorted = json::parse(text);
  if (!sorted.ok()) {
    return protocol::error_response(500, fmt::format("Failed to serialize event: {}", sorted.error().to_string()), true);
  }
  return WsResponse{{protocol::ResponseKind::EventDetailResult, protocol::EventDetailResultData{std::move(*sorted)}}};
}

}  // namespace corvanta::daemon::messaging
