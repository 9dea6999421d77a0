#pragma once
// The agent session store: the prompts that the chat orchestrator runs,
// recorded per project in <base>/.corvanta/sessions.db and found again by
// full-text search (FTS5, Porter stemming over unicode61). The store keeps
// no connection: every call opens one, does its work and closes it. A
// .corvanta or a sessions.db that is a link is refused with
// std::runtime_error (a cloned repository may ship one).
//
//   auto store = open_session_store(project_dir);
//   ensure_session(store, "s1", project_dir.string());
//   append_message(store, "s1", "user", prompt);
//   auto hits = search_messages(store, "running tests", 5);
//
// Failures throw std::runtime_error: the operating system's or SQLite's
// text, or "Failed to open sessions DB: {}".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::agent::sessions::store {

struct AgentSessionStore {
  std::filesystem::path db_path;  // <base>/.corvanta/sessions.db
};

struct SessionSearchHit {
  std::string session_id;
  std::int64_t started_at = 0;  // Unix seconds of the session's start
  std::string content;          // the whole message
  std::string role;
  double rank = 0;  // FTS5 rank: smaller is better
};

// Creates the folder, the file and the schema (all "IF NOT EXISTS", so a
// second open is harmless). A full-text index that cannot be made (no FTS5)
// is logged as a warning and the store still opens; its searches then fail.
AgentSessionStore open_session_store(const std::filesystem::path& base);

// Records the session once; a session already there keeps its row.
void ensure_session(const AgentSessionStore& store, std::string_view session_id, std::string_view project_path);

// Stores the message and counts it on its session, in one transaction. A
// session that was never recorded refuses the message (foreign key).
void append_message(const AgentSessionStore& store, std::string_view session_id, std::string_view role,
                    std::string_view content, std::optional<std::string_view> tool_name = std::nullopt);

// At most `limit` messages matching the FTS5 query (words, "phrases",
// prefixes*, AND/OR/NOT), best first. A query that does not parse is an
// error, as is a database without its full-text index.
std::vector<SessionSearchHit> search_messages(const AgentSessionStore& store, std::string_view query,
                                              std::int32_t limit);

}  // namespace corvanta::agent::sessions::store
