#include "corvanta/agent/sessions/store.h"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "corvanta/agent/own_folder/own_folder.h"
#include "corvanta/log/log.h"
#include "corvanta/redaction/secret_values.h"
#include "corvanta/sqlite/sqlite.h"

namespace corvanta::agent::sessions::store {

namespace {

namespace fs = std::filesystem;

spdlog::logger& lg() { return log::logger("corvanta_core::agent::sessions::store"); }

// Each statement is IF NOT EXISTS, so running this on every open leaves existing data alone.
// message_count repeats what could be counted from messages, so whoever inserts a message must
// raise it as well.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS sessions ("
    "id TEXT PRIMARY KEY, "
    "project_path TEXT NOT NULL, "
    "started_at INTEGER NOT NULL, "
    "ended_at INTEGER, "
    "message_count INTEGER DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id TEXT NOT NULL REFERENCES sessions(id), "
    "role TEXT NOT NULL, "
    "content TEXT NOT NULL, "
    "tool_name TEXT, "
    "created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id);";

// The index holds no copy of the text: it points at messages by rowid, and the triggers keep the
// two in step. The delete trigger has to hand over the old content, because FTS5 needs the
// original words to take their entries out of the index.
constexpr const char* kFullText =
    "CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5("
    "content, content='messages', content_rowid='id', tokenize='porter unicode61');"
    "CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN "
    "INSERT INTO messages_fts(rowid, content) VALUES (new.id, new.content); END;"
    "CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN "
    "INSERT INTO messages_fts(messages_fts, rowid, content) VALUES ('delete', old.id, old.content); END;";

// Unix seconds now; 0 for a clock that reads before 1970.
std::int64_t unix_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// The project's own folder is refused when it is a link elsewhere (a cloned
// repository can ship one): the database is never made or opened through it.
void refuse_linked_folder(const AgentSessionStore& store) {
  const fs::path folder = store.db_path.parent_path();
  if (folder.filename() == ".corvanta") own_folder::open(folder.parent_path(), ".corvanta", own_folder::Link::refused);
}

SQLite::Database connect(const AgentSessionStore& store) {
  refuse_linked_folder(store);
  sqlite::ConnectionOptions options;
  // the file itself is never a link: the repository could ship one
  options.flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOFOLLOW;
  // A connection that finds the database locked waits up to five seconds before the statement
  // fails, which matters because each call opens a connection of its own.
  options.busy_timeout_ms = 5000;
  try {
    SQLite::Database db = sqlite::open_connection(store.db_path, options);
    // searches read while a turn appends
    db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    return db;
  } catch (const SQLite::Exception& e) {
    // Callers run connect outside sqlite_errors, so the translation happens here, with a prefix
    // that tells an open failure from a statement failure.
    throw std::runtime_error(fmt::format("Failed to open sessions DB: {}", e.what()));
  }
}

// SQLite's own text for every statement failure.
template <class F>
auto sqlite_errors(F&& f) -> decltype(f()) {
  // The return type follows the callable, so the same wrapper serves blocks that return nothing
  // and the search that returns its hits.
  try {
    return f();
  } catch (const SQLite::Exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace

AgentSessionStore open_session_store(const fs::path& base) {
  AgentSessionStore store{base / ".corvanta" / "sessions.db"};
  std::error_code ec;
  // SQLite can create the database file but not the folders above it, so these must exist before
  // connect.
  fs::create_directories(store.db_path.parent_path(), ec);
  if (ec) throw std::system_error(ec, store.db_path.parent_path().string());
  SQLite::Database db = connect(store);
  sqlite_errors([&] { db.exec(kSchema); });
  // Full text is optional here: a failure is logged and sessions can still be recorded. If
  // messages_fts does not exist, search_messages cannot prepare its statement and throws.
  try {
    db.exec(kFullText);
  } catch (const SQLite::Exception& e) {
    lg().warn("FTS5 setup failed (search may be limited): {}", e.what());
  }
  return store;
}

void ensure_session(const AgentSessionStore& store, std::string_view session_id, std::string_view project_path) {
  SQLite::Database db = connect(store);
  sqlite_errors([&] {
    // OR IGNORE makes a repeated call harmless: an id that already exists keeps its first
    // project_path and started_at.
    SQLite::Statement q(db, "INSERT OR IGNORE INTO sessions (id, project_path, started_at) VALUES (?1, ?2, ?3)");
    q.bind(1, std::string(session_id));
    q.bind(2, std::string(project_path));
    q.bind(3, unix_now());
    q.exec();
  });
}

void append_message(const AgentSessionStore& store, std::string_view session_id, std::string_view role,
                    std::string_view content, std::optional<std::string_view> tool_name) {
  SQLite::Database db = connect(store);
  sqlite_errors([&] {
    // the message and its count land together or not at all
    sqlite::ImmediateTransaction tx(db);
    SQLite::Statement insert(
        db, "INSERT INTO messages (session_id, role, content, tool_name, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.bind(1, std::string(session_id));
    insert.bind(2, std::string(role));
    // an agent's record keeps no secret value its output repeats
    insert.bind(3, redaction::redact_secret_values(std::string(content)));
    // Binding without a value stores NULL, which keeps a message without a tool apart from one
    // whose tool name is empty.
    if (tool_name)
      insert.bind(4, std::string(*tool_name));
    else
      insert.bind(4);
    insert.bind(5, unix_now());
    insert.exec();
    // The sum is done inside SQL, not read and written back, so two writers cannot both store the
    // same count.
    SQLite::Statement count(db, "UPDATE sessions SET message_count = message_count + 1 WHERE id = ?1");
    count.bind(1, std::string(session_id));
    count.exec();
    tx.commit();
  });
}

std::vector<SessionSearchHit> search_messages(const AgentSessionStore& store, std::string_view query,
                                              std::int32_t limit) {
  SQLite::Database db = connect(store);
  return sqlite_errors([&] {
    // FTS5 gives better matches a smaller rank, so ascending order puts the best first. The query
    // is read as FTS5 query syntax, not as plain words, and SQLite takes a negative limit as no
    // limit.
    SQLite::Statement q(db,
                        "SELECT m.session_id, s.started_at, m.content, m.role, rank FROM messages_fts "
                        "JOIN messages m ON m.id = messages_fts.rowid "
                        "JOIN sessions s ON s.id = m.session_id "
                        "WHERE messages_fts MATCH ?1 ORDER BY rank LIMIT ?2");
    q.bind(1, std::string(query));
    q.bind(2, limit);
    std::vector<SessionSearchHit> hits;
    // a query that does not parse fails on its first step: that is an error
    // for the caller, never an empty answer
    while (q.executeStep()) {
      // The try sits inside the loop so that one unreadable row costs one hit, not the whole
      // answer. Such a row has already counted towards LIMIT, so fewer hits than asked for can
      // come back even when more would match.
      try {
        SessionSearchHit h;
        h.session_id = sqlite::text(q, 0);
        h.started_at = sqlite::int64(q, 1);
        h.content = sqlite::text(q, 2);
        h.role = sqlite::text(q, 3);
        h.rank = sqlite::real(q, 4);
        hits.push_back(std::move(h));
      } catch (const sqlite::ColumnError& e) {
        lg().debug("Skipping an unreadable session search hit: {}", e.what());
      }
    }
    return hits;
  });
}

}  // namespace corvanta::agent::sessions::store
