#pragma once
// The changelog: what happened to tasks and agents, one orch_changelog row
// per entry, newest first. Operations throw OrchError.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/error.h"
#include "corvanta/json/value.h"
#include "corvanta/persistence/changelog_records.h"
#include "corvanta/persistence/json_values.h"
#include "corvanta/persistence/orchestration_db.h"

namespace corvanta::persistence {

// ChangelogEventType (changelog_records.schema): one event, written as an
// internally tagged object {"type":"task_progress","progress_pct":50,
// "message":"..."}. Members a kind does not carry stay at their defaults and
// are not written.

// "task_progress", the text of the event_type column and the "type" member.
std::string_view changelog_event_tag(ChangelogEventType::Kind kind);
std::string write_changelog_event_json(const ChangelogEventType& event);
// One event from the whole text (only blanks may follow).
json::Result<ChangelogEventType> read_changelog_event_type(std::string_view text);
// The event as a person reads it in a listing or a search hit: its variant
// name and fields, TaskCreated { title: "x", task_type: "y", priority: 3 },
// texts quoted with their escapes (text::quoted), a missing diff preview
// None and a present one Some("...").
std::string changelog_event_debug_text(const ChangelogEventType& event);
// The event in a person's words, as a screen or a search hit shows it:
// "Task created: Say hi", "Progress 40%: Iteration 2/5", "Modified a.rs".
// An agent's message or report is its first line without Markdown marks
// (text::plain_line); a progress that gave no percent says none.
std::string changelog_event_words(const ChangelogEventType& event);

struct ChangelogRecord {
  std::string id;
  // An orchestration session's id or a chat session's: stored in
  // session_id or chat_session_id, read back from whichever is set.
  std::optional<std::string> session_id;
  std::optional<std::string> task_id;
  std::optional<std::string> agent_id;
  ChangelogEventType event;
  json::Value metadata;  // null unless set; kept in metadata_json
  UtcTime created_at;

  bool operator==(const ChangelogRecord&) const = default;
};

// A new UUID, no ids, null metadata, created now.
ChangelogRecord new_changelog_entry(ChangelogEventType event);
ChangelogRecord changelog_entry_with_session_id(ChangelogRecord entry, std::string session_id);
ChangelogRecord changelog_entry_with_task_id(ChangelogRecord entry, std::string task_id);
ChangelogRecord changelog_entry_with_agent_id(ChangelogRecord entry, std::string agent_id);
ChangelogRecord changelog_entry_with_metadata(ChangelogRecord entry, json::Value metadata);

// DbQueryFailed for a duplicate id or a task id that names no task.
void insert_changelog_entry(const OrchestrationDb& db, const ChangelogRecord& entry);
// The newest `limit` entries (a negative limit: all). Rows that do not read
// are left out; an unreadable event lists as Custom "unknown"; a failure
// while stepping is an error.
std::vector<ChangelogRecord> list_changelog_entries(const OrchestrationDb& db, std::int64_t limit);

// The operations above bound to one database, for those who hold the store.
class ChangelogStore {
 public:
  explicit ChangelogStore(OrchestrationDb db) : db_(std::move(db)) {}
  // Stores the entry, then tells the one that follows the store (the
  // search index, which takes each entry as it is written).
  void insert(const ChangelogRecord& entry) const {
    insert_changelog_entry(db_, entry);
    if (on_stored_) on_stored_(entry);
  }
  std::vector<ChangelogRecord> list(std::int64_t limit) const { return list_changelog_entries(db_, limit); }
  // Set once, before the store is shared.
  void follow(std::function<void(const ChangelogRecord&)> on_stored) { on_stored_ = std::move(on_stored); }

 private:
  OrchestrationDb db_;
  std::function<void(const ChangelogRecord&)> on_stored_;
};

}  // namespace corvanta::persistence
