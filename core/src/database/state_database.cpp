// Opening the state database, and its settings, token counters, cron runs
// and transactions. The chat operations are in chat.cpp.

#include "corvanta/database/state_database.h"
#include "corvanta/redaction/secret_values.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <system_error>

#include "database/handle.h"
#include "database/schema.h"
#include "corvanta/files/files.h"
#include "corvanta/files/private.h"

namespace corvanta::database {

namespace fs = std::filesystem;

namespace {

// One text for get_setting and both update methods: StatementCache finds a kept statement by its
// text, so a copy that differed by a space would count as another statement.
constexpr std::string_view kReadSetting = "SELECT value FROM settings WHERE key = ?1";

}  // namespace

StatementCache::Lease::~Lease() {
  // tryReset returns an error code where reset would throw, and a throw out of a destructor ends
  // the process. The reset also finishes a SELECT that was read only to its first row, as
  // get_setting leaves it; unfinished, it would keep its read of the database open.
  statement_.tryReset();  // the step's failure, if any, was thrown already
  try {
    // A reset keeps the bound values. Cleared here, a parameter that the next use forgets to bind
    // is NULL, not this call's value.
    statement_.clearBindings();
  } catch (const SQLite::Exception&) {
    // only a statement that was never prepared has none to clear
  }
  // Comes last, since from here on the next use() may take the slot. It is null for a lease that
  // holds no slot.
  if (in_use_ != nullptr) *in_use_ = false;
}

// Prepares a text once and lends the same statement again after each lease ends. If the text is
// asked for while its lease is still held, the second caller gets a fresh statement of its own,
// because binding or stepping the shared one would disturb the loop that is still reading from it.
StatementCache::Lease StatementCache::use(SQLite::Database& db, std::string_view sql) {
  auto at = kept_.find(sql);
  if (at == kept_.end()) {
    const std::string text(sql);
    auto kept = std::make_unique<Kept>(db, text);  // a text that does not prepare throws and keeps nothing
    at = kept_.emplace(text, std::move(kept)).first;
  }
  // The lease keeps a pointer to in_use. Each Kept sits in its own allocation behind a unique_ptr,
  // so that address stays good when the map grows.
  Kept& kept = *at->second;
  if (kept.in_use) return Lease(std::make_unique<SQLite::Statement>(db, std::string(sql)));
  kept.in_use = true;
  return Lease(kept.statement, &kept.in_use);
}

// IMMEDIATE takes the write lock at the start. With a plain BEGIN, a method that reads and then
// writes could find at its write that another connection had written in between, and SQLite would
// fail it. If BEGIN throws, the object never existed and no ROLLBACK follows.
KeptTransaction::KeptTransaction(StateDatabase::Impl& impl) : impl_(impl) { impl_.prepared("BEGIN IMMEDIATE")->exec(); }

// An exception or an early return in the owner's scope ends here with open_ still set, which
// undoes whatever was written since BEGIN.
KeptTransaction::~KeptTransaction() {
  if (!open_) return;
  try {
    impl_.prepared("ROLLBACK")->exec();
  } catch (const SQLite::Exception&) {
    // SQLite has ended the transaction itself already (an I/O error, a full disk)
  }
}

void KeptTransaction::commit() {
  impl_.prepared("COMMIT")->exec();
  // Cleared only once COMMIT has succeeded. A COMMIT that throws because the database is busy
  // leaves the transaction open, and the destructor must still roll it back.
  open_ = false;
}

StateDatabase::StateDatabase(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StateDatabase::~StateDatabase() = default;

fs::path StateDatabase::default_path() {
  try {
    return files::app_data_dir() / "state.db";
  } catch (const std::system_error&) {
    throw Error("Could not determine config directory");
  }
}

// Works in three steps: the folder, the connection, the migrations. The object is handed out only
// after the migrations have run, so the other methods can count on their tables. If a step throws,
// the unique_ptr frees the connection.
std::shared_ptr<StateDatabase> StateDatabase::open(const fs::path& path, const OpenOptions& options) {
  // the folder holds the write-ahead log and the shared memory beside the
  // file: the user's alone, as they are
  if (path.has_parent_path()) {
    // A bare name such as "state.db" has no parent path and skips this step.
    try {
      files::make_private_folder(path.parent_path());
    } catch (const std::system_error& e) {
      throw Error(e.what());
    }
  }

  sqlite::ConnectionOptions connection;
  // no SQLite mutex: the handle's lock serialises every use of the connection
  connection.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // A statement that meets another connection's lock waits up to five seconds before it fails as
  // busy.
  connection.busy_timeout_ms = 5000;
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(sqlite::open_connection(path, connection));
  } catch (const SQLite::Exception& e) {
    // SQLite::Exception is a std::runtime_error as well, so its handler has to stand first; in the
    // other order the extended code and the path would be lost.
    throw Error(fmt::format("{} ({})", e.what(), path.string()), e.getExtendedErrorCode());
  } catch (const std::runtime_error& e) {
    throw Error(e.what());
  }

  sqlite::MigrationOptions migration;
  migration.log_target = "corvanta_core::core::database";
  migration.before_statement = options.before_migration_statement;
  migration.new_file_script = new_file_script();
  locked(*impl, [&](SQLite::Database& db) { sqlite::migrate(db, migrations(), migration); });
  return std::shared_ptr<StateDatabase>(new StateDatabase(std::move(impl)));
}

// Commits when `body` returns and rolls back when it throws, with the exception going on to the
// caller. `body` must not begin a transaction itself, directly or through a method that makes a
// KeptTransaction: SQLite does not nest BEGIN.
void StateDatabase::transaction(const std::function<void(SQLite::Database&)>& body) {
  locked(*impl_, [&](SQLite::Database& db) {
    KeptTransaction tx(*impl_);
    body(db);
    tx.commit();
  });
}

// A key without a row gives nullopt, which is not the same as a key stored with an empty value.
std::optional<std::string> StateDatabase::get_setting(std::string_view key) {
  return locked(*impl_, [&](SQLite::Database&) -> std::optional<std::string> {
    auto q = impl_->prepared(kReadSetting);
    q->bind(1, std::string(key));
    if (!q->executeStep()) return std::nullopt;
    return sqlite::text(*q, 0);
  });
}

std::optional<std::string> StateDatabase::reviewer_job_org(std::string_view job_id) {
  return locked(*impl_, [&](SQLite::Database& db) -> std::optional<std::string> {
    SQLite::Statement q(db, "SELECT org_id FROM reviewer_jobs WHERE id = ?1");
    q.bind(1, std::string(job_id));
    if (!q.executeStep()) return std::nullopt;
    // SQLite lets a column hold values of other types. A NULL or a number throws here, since
    // nullopt would tell the caller that the job does not exist.
    if (!q.getColumn(0).isText()) throw std::runtime_error("reviewer_jobs.org_id of job is not text");
    return sqlite::text(q, 0);
  });
}

namespace {

// Takes no lock and opens no transaction, so it must be called inside locked(). Within a
// KeptTransaction it commits or rolls back with it, otherwise it commits by itself. REPLACE
// deletes the old row and inserts a new one, so a column added to the table but not named here
// would fall back to its default.
void write_setting(StateDatabase::Impl& impl, std::string_view key, std::string_view value) {
  auto q = impl.prepared("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?1, ?2, datetime('now'))");
  q->bind(1, std::string(key));
  q->bind(2, std::string(value));
  q->exec();
}

}  // namespace

void StateDatabase::set_setting(std::string_view key, std::string_view value) {
  locked(*impl_, [&](SQLite::Database&) { write_setting(*impl_, key, value); });
}

// The write lock is held from the read to the commit, so no other connection can write between
// them. `change` gets nullopt for a key without a row; if it returns nullopt, nothing is written
// and the value read comes back. It runs inside the transaction, so it should be short and must
// not begin another.
std::optional<std::string> StateDatabase::update_setting(
    std::string_view key, const std::function<std::optional<std::string>(const std::optional<std::string>&)>& change) {
  return locked(*impl_, [&](SQLite::Database&) -> std::optional<std::string> {
    KeptTransaction tx(*impl_);
    std::optional<std::string> current;
    {
      // The inner scope ends the lease before `change` runs, so the SELECT is reset and its slot
      // is free again.
      auto q = impl_->prepared(kReadSetting);
      q->bind(1, std::string(key));
      if (q->executeStep()) current = sqlite::text(*q, 0);
    }
    std::optional<std::string> next = change(current);
    if (!next) return current;
    write_setting(*impl_, key, *next);
    tx.commit();
    return next;
  });
}

// Slot i of the vector belongs to keys[i], so `change` may edit slots but must keep their number
// and order. Returning false drops its edits. A slot that is nullopt afterwards is not written,
// and its row, if there is one, stays. With values {"1", nullopt} changed to {"2", nullopt}, only
// the first key is written.
std::vector<std::optional<std::string>> StateDatabase::update_settings(
    const std::vector<std::string>& keys, const std::function<bool(std::vector<std::optional<std::string>>&)>& change) {
  return locked(*impl_, [&](SQLite::Database&) -> std::vector<std::optional<std::string>> {
    KeptTransaction tx(*impl_);
    std::vector<std::optional<std::string>> values(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto q = impl_->prepared(kReadSetting);
      q->bind(1, keys[i]);
      if (q->executeStep()) values[i] = sqlite::text(*q, 0);
    }
    const std::vector<std::optional<std::string>> before = values;
    if (!change(values)) return before;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // A slot with a value is written even when `change` left it alone, which gives its row a new
      // updated_at.
      if (!values[i]) continue;
      try {
        write_setting(*impl_, keys[i], *values[i]);
      } catch (const SQLite::Exception& e) {
        // the transaction rolls back as this leaves: no key keeps its change
        throw SettingWriteError(keys[i], e.what(), e.getExtendedErrorCode());
      }
    }
    tx.commit();
    return values;
  });
}

std::vector<TokenUsageLogRow> StateDatabase::list_token_usage_logs(std::string_view session_id) {
  return locked(*impl_, [&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "SELECT id, session_id, project_path, request_id, input_tokens, output_tokens, total_tokens, "
                        "model_name, context_window_size, context_usage_percent, timestamp "
                        "FROM token_usage_logs WHERE session_id = ?1 ORDER BY timestamp DESC");
    q.bind(1, std::string(session_id));
    std::vector<TokenUsageLogRow> rows;
    while (q.executeStep()) {
      TokenUsageLogRow r;
      // The numbers count the SELECT's columns from 0. A column put in the middle shifts all that
      // follow, so the list and these reads must change together.
      r.id = sqlite::text(q, 0);
      r.session_id = sqlite::text(q, 1);
      r.project_path = sqlite::optional_text(q, 2);
      r.request_id = sqlite::text(q, 3);
      r.input_tokens = sqlite::int32(q, 4);
      r.output_tokens = sqlite::int32(q, 5);
      r.total_tokens = sqlite::int32(q, 6);
      r.model_name = sqlite::optional_text(q, 7);
      r.context_window_size = sqlite::optional_int32(q, 8);
      r.context_usage_percent = sqlite::optional_real(q, 9);
      r.timestamp = sqlite::text(q, 10);
      rows.push_back(std::move(r));
    }
    return rows;
  });
}

// These are counters kept on the session's own row, not a sum over token_usage_logs; nullopt means
// that no session has this id.
std::optional<SessionTokenTotals> StateDatabase::get_session_token_totals(std::string_view session_id) {
  return locked(*impl_, [&](SQLite::Database& db) -> std::optional<SessionTokenTotals> {
    SQLite::Statement q(db,
                        "SELECT total_input_tokens, total_output_tokens, total_tokens, context_window_usage, "
                        "request_count, total_messages FROM chat_sessions WHERE id = ?1");
    q.bind(1, std::string(session_id));
    if (!q.executeStep()) return std::nullopt;
    SessionTokenTotals t;
    t.total_input_tokens = sqlite::int64_or_zero(q, 0);
    t.total_output_tokens = sqlite::int64_or_zero(q, 1);
    t.total_tokens = sqlite::int64_or_zero(q, 2);
    t.context_window_usage = sqlite::real_or_zero(q, 3);
    t.request_count = sqlite::int64_or_zero(q, 4);
    t.total_messages = sqlite::int64_or_zero(q, 5);
    return t;
  });
}

// Adds inside the UPDATE, so no value read earlier can go stale. The caller holds the handle's
// lock. An id without a row changes nothing and raises no error, and a call with zero tokens still
// counts as a request. Counts of 2,000,000,000 and 500,000,000 bind 2,500,000,000 as ?3, above the
// 32-bit limit of 2,147,483,647.
void add_token_usage(StateDatabase::Impl& impl, std::string_view session_id, std::int32_t input_tokens,
                     std::int32_t output_tokens) {
  auto q = impl.prepared(
      "UPDATE chat_sessions SET total_input_tokens = total_input_tokens + ?1, "
      "total_output_tokens = total_output_tokens + ?2, total_tokens = total_tokens + ?3, "
      "request_count = request_count + 1 WHERE id = ?4");
  q->bind(1, input_tokens);
  q->bind(2, output_tokens);
  // two 32-bit counts can pass the 32-bit range together
  q->bind(3, static_cast<std::int64_t>(input_tokens) + static_cast<std::int64_t>(output_tokens));
  q->bind(4, std::string(session_id));
  q->exec();
}

void StateDatabase::add_session_token_usage(std::string_view session_id, std::int32_t input_tokens,
                                            std::int32_t output_tokens) {
  locked(*impl_, [&](SQLite::Database&) { add_token_usage(*impl_, session_id, input_tokens, output_tokens); });
}

std::vector<CronRunRow> StateDatabase::list_cron_runs(const std::optional<std::string>& bot_id, std::int32_t limit) {
  return locked(*impl_, [&](SQLite::Database& db) {
    constexpr const char* columns =
        "SELECT id, bot_id, scheduled_at, started_at, finished_at, status, output_summary, tokens_used, cost_usd, "
        "created_at FROM cron_runs ";
    // Only fixed text is put together here; the bot's id goes in as a bound value.
    SQLite::Statement q(db, bot_id ? fmt::format("{}WHERE bot_id = ?1 ORDER BY created_at DESC LIMIT ?2", columns)
                                   : fmt::format("{}ORDER BY created_at DESC LIMIT ?1", columns));
    // The limit is ?2 behind a bot's id and ?1 without one, and `next` is 2 or 1 to match. A limit
    // of 0 gives no rows.
    int next = 1;
    if (bot_id) q.bind(next++, *bot_id);
    q.bind(next, limit);  // SQLite reads a negative limit as none
    std::vector<CronRunRow> rows;
    while (q.executeStep()) {
      CronRunRow r;
      r.id = sqlite::text(q, 0);
      r.bot_id = sqlite::text(q, 1);
      r.scheduled_at = sqlite::text(q, 2);
      r.started_at = sqlite::optional_text(q, 3);
      r.finished_at = sqlite::optional_text(q, 4);
      r.status = sqlite::text(q, 5);
      r.output_summary = sqlite::optional_text(q, 6);
      r.tokens_used = sqlite::int64(q, 7);
      r.cost_usd = sqlite::real(q, 8);
      r.created_at = sqlite::text(q, 9);
      rows.push_back(std::move(r));
    }
    return rows;
  });
}

// A run starts as pending, and the two methods below move it to running and completed. Columns not
// named in the INSERT take the table's defaults.
void StateDatabase::insert_cron_run(std::string_view id, std::string_view bot_id, std::string_view scheduled_at) {
  locked(*impl_, [&](SQLite::Database& db) {
    SQLite::Statement q(db, "INSERT INTO cron_runs (id, bot_id, scheduled_at, status) VALUES (?1, ?2, ?3, ?4)");
    q.bind(1, std::string(id));
    q.bind(2, std::string(bot_id));
    q.bind(3, std::string(scheduled_at));
    q.bind(4, "pending");
    q.exec();
  });
}

// The earlier status is not looked at, so a second call overwrites started_at. An id without a row
// is passed over without an error.
void StateDatabase::mark_cron_run_running(std::string_view id, std::string_view started_at) {
  locked(*impl_, [&](SQLite::Database& db) {
    SQLite::Statement q(db, "UPDATE cron_runs SET started_at = ?1, status = 'running' WHERE id = ?2");
    q.bind(1, std::string(started_at));
    q.bind(2, std::string(id));
    q.exec();
  });
}

void StateDatabase::mark_cron_run_completed(std::string_view id, std::string_view finished_at, std::string_view summary) {
  locked(*impl_, [&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "UPDATE cron_runs SET finished_at = ?1, status = ?2, output_summary = ?3, tokens_used = ?4, "
                        "cost_usd = ?5 WHERE id = ?6");
    q.bind(1, std::string(finished_at));
    q.bind(2, "completed");
    // What is stored, and later listed by list_cron_runs, is the text redact_secret_values
    // returns, not the summary as it was passed in.
    q.bind(3, redaction::redact_secret_values(std::string(summary)));
    q.bind(4, std::int64_t{0});
    q.bind(5, 0.0);
    q.bind(6, std::string(id));
    q.exec();
  });
}

}  // namespace corvanta::database
