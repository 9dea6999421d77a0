#pragma once
// The state database (state.db): settings, chat sessions and messages with
// their full-text index, per-session token counters, cron runs and the code
// reviewer's tables, on one SQLite connection behind one lock.
//
//   auto db = database::open(database::StateDatabase::default_path());
//   db->ensure_chat_session(id);
//   db->insert_chat_message(row);
//
// Every operation is synchronous: it takes the handle's lock, runs its
// statements and reads every result row before it returns. Call it on the
// blocking pool, never on a runtime thread. Failures throw Error with
// SQLite's message, or the column-reading error that names the column.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace SQLite {
class Database;
}

namespace corvanta::database {

// A failure of the state database. what() is SQLite's message (or the
// file-system error's, or the column-reading error's); sqlite_code() the
// extended result code, -1 when SQLite gave none.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, int sqlite_code = -1)
      : std::runtime_error(message), sqlite_code_(sqlite_code) {}
  int sqlite_code() const noexcept { return sqlite_code_; }

 private:
  int sqlite_code_;
};

// A write of update_settings that failed: what() is SQLite's message,
// key() the setting it was writing.
class SettingWriteError : public Error {
 public:
  SettingWriteError(std::string key, const std::string& message, int sqlite_code)
      : Error(message, sqlite_code), key_(std::move(key)) {}
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

// One row of chat_sessions (without the token and fork columns).
struct ChatSessionRow {
  std::string id;
  std::optional<std::string> project_path;
  std::string title;
  std::string model;
  std::optional<std::string> system_prompt;
  std::int64_t total_messages = 0;
  std::int64_t total_tokens = 0;
  bool is_archived = false;
  std::string created_at;
  std::string updated_at;
};

// One row of chat_messages, without its row id.
struct ChatMessageRow {
  std::string session_id;
  std::int64_t message_id = 0;  // number within the session, the ordering key
  std::string sender;           // "user" marks the user's own messages
  std::optional<std::string> sender_name;
  std::string content;
  std::optional<std::string> thinking;
  std::string tool_calls_json = "[]";
  std::string images_json = "[]";
  std::int32_t tokens_used = 0;
  std::string created_at;
  bool is_partial = false;  // an assistant message still streaming
};

// What a session's history holds: rows, and tokens as chat_history_size
// estimates them.
struct ChatHistorySize {
  std::uint64_t rows = 0;
  std::uint64_t tokens = 0;
};

// One hit of the chat search.
struct ChatSearchResult {
  std::string session_id;
  std::string session_title;  // empty when the session has none
  std::string message_id;     // decimal digits
  std::string snippet;        // full-text hits: the text with <mark>…</mark> around matched words
  std::string sender;
  std::string created_at;
};

// One row of token_usage_logs.
struct TokenUsageLogRow {
  std::string id;
  std::string session_id;
  std::optional<std::string> project_path;
  std::string request_id;
  std::int32_t input_tokens = 0;
  std::int32_t output_tokens = 0;
  std::int32_t total_tokens = 0;
  std::optional<std::string> model_name;
  std::optional<std::int32_t> context_window_size;
  std::optional<double> context_usage_percent;
  std::string timestamp;
};

// The token counters of one chat session; values that cannot be read give 0.
struct SessionTokenTotals {
  std::int64_t total_input_tokens = 0;
  std::int64_t total_output_tokens = 0;
  std::int64_t total_tokens = 0;
  double context_window_usage = 0.0;
  std::int64_t request_count = 0;
  std::int64_t total_messages = 0;
};

// One row of cron_runs.
struct CronRunRow {
  std::string id;
  std::string bot_id;
  std::string scheduled_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::string status;
  std::optional<std::string> output_summary;
  std::int64_t tokens_used = 0;
  double cost_usd = 0.0;
  std::string created_at;
};

struct OpenOptions {
  // Test seam: called before each migration statement with the step number
  // and the statement's index; throwing from it fails that step.
  std::function<void(int step, std::size_t statement)> before_migration_statement;
};

class StateDatabase {
 public:
  // The last migration step; a file at this version or above runs none.
  static constexpr int kSchemaVersion = 23;

  // The daemon's file: files::app_data_dir() / "state.db". Throws Error
  // "Could not determine config directory" when no home folder is known.
  static std::filesystem::path default_path();

  // Creates the parent folders and the file when missing, opens the one
  // connection and migrates it to kSchemaVersion, each step in its own
  // transaction. Throws Error: the file-system error, "Failed to open state
  // database: <SQLite's message>" when the file cannot be opened, or the
  // failing statement's message.
  static std::shared_ptr<StateDatabase> open(const std::filesystem::path& path, const OpenOptions& options = {});

  ~StateDatabase();
  StateDatabase(const StateDatabase&) = delete;
  StateDatabase& operator=(const StateDatabase&) = delete;

  // --- chat sessions and messages ---
  std::optional<ChatSessionRow> get_chat_session(std::string_view session_id);
  // Every session whose is_archived is 0, most recently updated first. A
  // row that does not read fails the whole call.
  std::vector<ChatSessionRow> list_chat_sessions();
  // Fails with the primary-key error when the id exists.
  void insert_chat_session(const ChatSessionRow& row);
  // The session with all its messages (counted in total_messages) in one
  // transaction: on any failure none of them is stored.
  void insert_chat_session_with_messages(const ChatSessionRow& session, const std::vector<ChatMessageRow>& messages);
  // The session and its messages stored in steps, for imports too large
  // for one transaction: the row first, hidden (is_archived 1) and marked
  // incomplete by the setting "chat_import_incomplete:<id>"; then each
  // batch that `next_batch` gives (called without the lock; an empty batch
  // ends) in a transaction of its own, the lock released between batches so
  // that other callers are served while a large import runs; last, in one
  // transaction, the row takes session.is_archived, the messages are
  // counted and the mark goes. All or nothing: on a failure the rows stored
  // so far are removed and the failure rethrown; what a crash leaves stays
  // marked, and remove_incomplete_chat_imports removes it.
  void insert_chat_session_in_batches(const ChatSessionRow& session,
                                      const std::function<std::vector<ChatMessageRow>()>& next_batch);
  // Removes every session that an import in steps left marked incomplete,
  // with its messages; returns how many. Start-up calls it before any
  // request is served.
  std::size_t remove_incomplete_chat_imports();
  // An unknown id changes nothing.
  void set_chat_session_title(std::string_view session_id, std::string_view title);
  // Deletes the session, its messages (and their index entries) and its
  // token_usage_logs rows in one transaction. An unknown id is no error.
  void delete_chat_session(std::string_view session_id);
  // Creates the row "Session <first 8 bytes of the id>" when the id has none.
  void ensure_chat_session(std::string_view session_id);
  // Appends the message and counts it in the session, in one transaction.
  // Fails with the foreign-key error when the session has no row.
  void insert_chat_message(const ChatMessageRow& row);
  // Appends the message under the next free key of the session (its
  // largest key plus 1, or 1), read and inserted in one transaction so that
  // two writers never take the same key and a key freed by a delete is
  // never given again while a later one is in use; counts it in the
  // session. row.message_id is ignored. Returns the key given.
  std::int64_t append_chat_message(const ChatMessageRow& row);
  // append_chat_message for each row in order, all in one transaction (one
  // commit, so one set of syncs): a user's message and the reply row its
  // turn streams into. Returns the keys given, in the rows' order.
  std::vector<std::int64_t> append_chat_messages(std::span<const ChatMessageRow> rows);
  // The rows of a session and their estimated tokens (for each, the byte
  // lengths of sender and content, each rounded up to 4 bytes a token),
  // counted by the database without reading the texts out.
  ChatHistorySize chat_history_size(std::string_view session_id);
  // Every message of the session by ascending message_id; with `last`, only
  // the newest that many, in the same order.
  std::vector<ChatMessageRow> list_chat_messages(std::string_view session_id,
                                                 std::optional<std::uint32_t> last = std::nullopt);
  // Changes a message whose sender is "user"; false when none matched.
  bool update_user_message_content(std::string_view session_id, std::int64_t message_id, std::string_view content);
  // Stores the final text of a streamed message and clears is_partial.
  void finalize_partial_message(std::string_view session_id, std::int64_t message_id, std::string_view content);
  // finalize_partial_message and add_session_token_usage in one transaction:
  // an accepted reply and what it counted, with one commit.
  void finalize_reply(std::string_view session_id, std::int64_t message_id, std::string_view content,
                      std::int32_t input_tokens, std::int32_t output_tokens);
  // Keeps what the reply's turn did (its tool calls, as JSON text) with the
  // message; the text, its mark and its counts stay as they are.
  void set_chat_message_tool_calls(std::string_view session_id, std::int64_t message_id,
                                   std::string_view tool_calls_json);
  // Closes every message still marked partial, in one transaction: its text
  // stays, the mark goes, and a "system" message with `error_text` follows
  // it in its session (counted there). For replies whose turn no longer
  // runs. Returns how many were closed.
  std::size_t close_partial_messages(std::string_view error_text, std::string_view created_at);
  // These two recount the session's total_messages in their transaction.
  bool delete_chat_message(std::string_view session_id, std::int64_t message_id);
  std::int64_t truncate_chat_messages_from(std::string_view session_id, std::int64_t message_id);
  // Deletes the session's `count` newest messages (by message_id) and
  // recounts total_messages; the row keeps every other column. Returns how
  // many were deleted; 0 for a session without messages.
  std::int64_t delete_last_chat_messages(std::string_view session_id, std::uint32_t count);
  // Messages containing every word of `query` (each matched as a phrase),
  // best first, of unarchived sessions (of `project_path` when given). A
  // query without words gives an empty list.
  std::vector<ChatSearchResult> search_chat_messages(std::string_view query,
                                                     const std::optional<std::string>& project_path,
                                                     std::uint32_t limit);

  // --- settings, token usage, cron runs ---
  std::optional<std::string> get_setting(std::string_view key);
  // The organisation of a reviewer job; nullopt when there is no such job.
  // Throws when the row's org_id is not text (NULL included).
  std::optional<std::string> reviewer_job_org(std::string_view job_id);
  void set_setting(std::string_view key, std::string_view value);
  // Reads, changes and writes one setting in one transaction, so concurrent
  // updates of a JSON setting never lose each other. `change` gets the
  // current value (none when the key is missing) and returns the new one,
  // or none to leave the setting as it is; it runs under the handle's lock
  // and must not call the handle. Returns what the key holds afterwards.
  std::optional<std::string> update_setting(
      std::string_view key, const std::function<std::optional<std::string>(const std::optional<std::string>&)>& change);
  // update_setting over several keys that change together (a list and the
  // map that points into it): one transaction reads every key, `change`
  // gets their values in the order of `keys` (none for a missing key) and
  // changes them in place, returning false to write nothing; each key whose
  // value is then set is written, in that order. A write that fails throws
  // SettingWriteError naming its key, and none of the keys changes. Runs
  // under the handle's lock like update_setting. Returns the values held
  // afterwards.
  std::vector<std::optional<std::string>> update_settings(
      const std::vector<std::string>& keys, const std::function<bool(std::vector<std::optional<std::string>>&)>& change);
  std::vector<TokenUsageLogRow> list_token_usage_logs(std::string_view session_id);
  std::optional<SessionTokenTotals> get_session_token_totals(std::string_view session_id);
  // Adds to the session's counters (sums in 64 bits) and counts one request;
  // an unknown id changes nothing.
  void add_session_token_usage(std::string_view session_id, std::int32_t input_tokens, std::int32_t output_tokens);
  // Newest created_at first; a negative limit means no limit.
  std::vector<CronRunRow> list_cron_runs(const std::optional<std::string>& bot_id, std::int32_t limit);
  // One run's row through its three states: "pending" with scheduled_at,
  // "running" with started_at, "completed" with finished_at, the summary,
  // no tokens and no cost. The last two change nothing for an unknown id.
  void insert_cron_run(std::string_view id, std::string_view bot_id, std::string_view scheduled_at);
  void mark_cron_run_running(std::string_view id, std::string_view started_at);
  void mark_cron_run_completed(std::string_view id, std::string_view finished_at, std::string_view summary);

  // Runs `body` with the connection under one hold of the lock inside one
  // BEGIN IMMEDIATE transaction, committed when `body` returns and rolled
  // back when it throws (its exception passes through; SQLite's become
  // Error). `body` must not call the handle's operations: the lock is held.
  void transaction(const std::function<void(SQLite::Database&)>& body);

  // The connection and its lock, known to the implementation only.
  struct Impl;

 private:
  explicit StateDatabase(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// StateDatabase::open, under the name the daemon's start-up uses.
inline std::shared_ptr<StateDatabase> open(const std::filesystem::path& path, const OpenOptions& options = {}) {
  return StateDatabase::open(path, options);
}

}  // namespace corvanta::database
