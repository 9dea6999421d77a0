// The changelog store over orch_changelog, and the JSON form of its events.

#include "corvanta/persistence/changelog.h"

#include <fmt/format.h>

#include "corvanta/crypto/crypto.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/redaction/secret_values.h"
#include "corvanta/persistence/row_values.h"
#include "corvanta/text/plain_line.h"
#include "corvanta/text/quoted.h"

namespace corvanta::persistence {

namespace fields = json::fields;
using Kind = ChangelogEventType::Kind;

std::string_view changelog_event_tag(Kind kind) { return to_string(kind); }

std::string write_changelog_event_json(const ChangelogEventType& event) {
  std::string out;
  out.reserve(128);
  write_changelog_event_type(out, event);
  return out;
}

// Fails either because the text is not JSON or because its fields do not make an event; both come
// back as the same error type, so callers need one check.
json::Result<ChangelogEventType> read_changelog_event_type(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) return v.error();
  ChangelogEventType e;
  fields::Failure err;
  if (!read_changelog_event_type(*v, e, err)) return json::Error(std::move(err.text));
  return e;
}

namespace {

std::string_view change_type_name(FileChangeType t) {
  switch (t) {
    case FileChangeType::Created: return "Created";
    case FileChangeType::Modified: return "Modified";
    case FileChangeType::Deleted: return "Deleted";
    case FileChangeType::Renamed: return "Renamed";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new one is not handled.
  return "Modified";
}

}  // namespace

// A one-line form with the field names, for diagnostics rather than for users, who get
// changelog_event_words. Doubled braces in the formats print as single ones, and text fields go
// through text::quoted to keep them apart from the syntax around them.
std::string changelog_event_debug_text(const ChangelogEventType& e) {
  auto b = [](bool v) { return std::string_view(v ? "true" : "false"); };
  switch (e.kind) {
    case Kind::AgentSpawned: return fmt::format("AgentSpawned {{ agent_type: {} }}", text::quoted(e.agent_type));
    case Kind::AgentCompleted: return fmt::format("AgentCompleted {{ success: {} }}", b(e.success));
    case Kind::TaskCreated:
      return fmt::format("TaskCreated {{ title: {}, task_type: {}, priority: {} }}", text::quoted(e.title),
                         text::quoted(e.task_type), e.priority);
    case Kind::TaskClaimed: return fmt::format("TaskClaimed {{ agent_id: {} }}", text::quoted(e.agent_id));
    case Kind::TaskProgress:
      return fmt::format("TaskProgress {{ progress_pct: {}, message: {} }}", e.progress_pct, text::quoted(e.message));
    case Kind::TaskCompleted:
      return fmt::format("TaskCompleted {{ success: {}, summary: {} }}", b(e.success), text::quoted(e.summary));
    case Kind::FileModified:
      // The optional preview prints as Some(...) around the quoted text, or as None, so an empty
      // preview still differs from a missing one.
      return fmt::format("FileModified {{ path: {}, change_type: {}, diff_preview: {} }}", text::quoted(e.path),
                         change_type_name(e.change_type),
                         e.diff_preview ? "Some(" + text::quoted(*e.diff_preview) + ")" : std::string("None"));
    case Kind::CheckpointCreated:
      return fmt::format("CheckpointCreated {{ checkpoint_id: {} }}", text::quoted(e.checkpoint_id));
    case Kind::SessionRecovered:
      return fmt::format("SessionRecovered {{ from_checkpoint: {} }}", text::quoted(e.from_checkpoint));
    case Kind::BuildStarted: return fmt::format("BuildStarted {{ project_path: {} }}", text::quoted(e.project_path));
    case Kind::BuildCompleted:
      return fmt::format("BuildCompleted {{ success: {}, duration_ms: {} }}", b(e.success), e.duration_ms);
    case Kind::Error: return fmt::format("Error {{ code: {}, message: {} }}", e.code, text::quoted(e.message));
    case Kind::Custom: return fmt::format("Custom {{ name: {} }}", text::quoted(e.name));
  }
  return {};
}

namespace {

// An agent run's first report, "Agent <id> starting on task <id>" as the
// worker sends it at 0 %: in words, the run's start rather than its ids.
bool run_start(std::string_view message) {
  // "Agent a1 starting on task t7" matches. The line break test keeps a longer report that merely
  // begins this way from being cut down to the start phrase.
  return message.starts_with("Agent ") && message.find(" starting on task ") != std::string_view::npos &&
         message.find('\n') == std::string_view::npos;
}

}  // namespace

// A short phrase for people to read. Ids of agents and checkpoints are left out, and summaries and
// messages are brought to a plain line first.
std::string changelog_event_words(const ChangelogEventType& e) {
  // "said" after a head: "Task done: all pass", or the head alone
  auto with = [](std::string head, std::string_view said) {
    // Emptiness is judged after the conversion, so a text of which plain_line leaves nothing gives
    // the head alone, without a dangling colon.
    std::string line = text::plain_line(said);
    return line.empty() ? head : head + ": " + line;
  };
  switch (e.kind) {
    case Kind::AgentSpawned: return "Agent spawned: " + e.agent_type;
    case Kind::AgentCompleted: return e.success ? "Agent completed" : "Agent failed";
    case Kind::TaskCreated: return "Task created: " + e.title;
    case Kind::TaskClaimed: return "An agent took the task";
    case Kind::TaskProgress: {
      // 0 is what a report without a percent was stored as: the message alone
      if (e.progress_pct == 0) {
        // Checked on the message as reported, before it is made a plain line. At 0 an empty
        // message gives "Working on it"; at 40 the message "tests" gives "Progress 40%: tests".
        if (run_start(e.message)) return "Starting work";
        std::string line = text::plain_line(e.message);
        return line.empty() ? std::string("Working on it") : line;
      }
      return with(fmt::format("Progress {}%", e.progress_pct), e.message);
    }
    case Kind::TaskCompleted: return with(e.success ? "Task done" : "Task failed", e.summary);
    case Kind::FileModified: return fmt::format("{} {}", change_type_name(e.change_type), e.path);
    case Kind::CheckpointCreated: return "Checkpoint made";
    case Kind::SessionRecovered: return "Session recovered from a checkpoint";
    case Kind::BuildStarted: return "Build started in " + e.project_path;
    case Kind::BuildCompleted:
      // Milliseconds become seconds with one decimal: 1500 prints as "1.5 s".
      return fmt::format("{} after {:.1f} s", e.success ? "Build succeeded" : "Build failed",
                         static_cast<double>(e.duration_ms) / 1000.0);
    case Kind::Error: return with(fmt::format("Error {}", e.code), e.message);
    case Kind::Custom: return e.name.empty() ? std::string("Note") : e.name;
  }
  return {};
}

// Starts a record with a fresh id and the current time, and with its session, task and agent
// unset. The values are given by position, so they have to follow the order of ChangelogRecord's
// fields. Nothing is stored until insert_changelog_entry.
ChangelogRecord new_changelog_entry(ChangelogEventType event) {
  return ChangelogRecord{crypto::new_uuid(), std::nullopt,  std::nullopt, std::nullopt,
                         std::move(event),   json::Value(), utc_now()};
}

// This and the three functions below take the record by value and hand it back, so calls can be
// nested around new_changelog_entry; a caller that ignores the result loses the change.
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

// Writes one record as a new row. The tag goes into event_type for queries, and the full event
// into event_data_json, which is what the list reads back.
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
    // Bound once and used three times. A known orchestration session fills session_id and leaves
    // chat_session_id NULL, an unknown id does the reverse, and a record without a session leaves
    // both NULL, since the lookup finds nothing and the ELSE branch passes the NULL on.
    sqlite::bind_optional(q, 2, entry.session_id);
    sqlite::bind_optional(q, 3, entry.task_id);
    sqlite::bind_optional(q, 4, entry.agent_id);
    q.bind(5, std::string(changelog_event_tag(entry.event.kind)));
    // Redaction runs on the finished JSON text, so it covers the fields of every kind of event
    // without knowing them.
    q.bind(6, redaction::redact_secret_values(write_changelog_event_json(entry.event)));
    q.bind(7, format_utc_time(entry.created_at));
    // A null value is stored as SQL NULL rather than as the text "null", and the list then leaves
    // the field at its default.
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

// Returns the newest entries first, at most limit of them. SQLite takes a negative limit as none
// at all, and 0 gives an empty list. Skipped rows count towards the limit, so the result can be
// shorter than the table would allow.
std::vector<ChangelogRecord> list_changelog_entries(const OrchestrationDb& db, std::int64_t limit) {
  PooledConnection conn = get_connection(db);
  std::vector<ChangelogRecord> out;
  try {
    // COALESCE folds the two session columns back into one id; the insert fills at most one of
    // them, so the caller gets the id it stored.
    SQLite::Statement q(*conn,
                        "SELECT id, COALESCE(session_id, chat_session_id), task_id, agent_id, event_type, "
                        "event_data_json, created_at, metadata_json FROM orch_changelog "
                        "ORDER BY created_at DESC LIMIT ?1");
    q.bind(1, limit);
    while (q.executeStep()) {
      // The inner try gives up a single row whose column cannot be read, while a database error
      // leaves the loop and fails the whole call.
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
          // Metadata that does not parse is dropped without losing the entry.
          if (auto m = json::parse(*metadata)) r.metadata = std::move(m.value());
        }
        out.push_back(std::move(r));
      } catch (const sqlite::ColumnError& e) {
        log::logger("corvanta_core::persistence::changelog")
            .debug("Skipping an unreadable orch_changelog row: {}", e.what());
      }
    }
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
  return out;
}

}  // namespace corvanta::persistence
