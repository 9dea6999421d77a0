#pragma once
// What the state database's operation files share: the connection behind
// its lock, its kept statements, and the one way an operation runs.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "corvanta/database/state_database.h"
#include "corvanta/sqlite/sqlite.h"

namespace corvanta::database {

// The statements of the per-turn operations, each prepared once on its
// connection and kept: preparing costs a small turn more than running
// them. Only fixed SQL texts come here (never text built from values), so
// the set is as small as the number of call sites that use it. A schema
// change needs nothing: SQLite prepares a kept statement again itself.
// Used under the connection's lock only.
class StatementCache {
 public:
  // One use of a kept statement. Leaving (after a step that threw too) resets
  // it and clears its bindings: the next use starts clean, a read does not
  // hold the file's lock between uses, and no value bound without a copy
  // outlives its owner inside it.
  class Lease {
   public:
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    SQLite::Statement& operator*() { return statement_; }
    SQLite::Statement* operator->() { return &statement_; }

   private:
    friend class StatementCache;
    Lease(SQLite::Statement& statement, bool* in_use) : statement_(statement), in_use_(in_use) {}
    explicit Lease(std::unique_ptr<SQLite::Statement> own) : statement_(*own), own_(std::move(own)) {}
    SQLite::Statement& statement_;
    bool* in_use_ = nullptr;                  // the kept statement's mark, none for a one-off
    std::unique_ptr<SQLite::Statement> own_;  // a one-off while the kept one is in use
  };

  // The kept statement of `sql` on `db`, prepared on its first use. Asked
  // for again while a use of it is still open, a one-off statement.
  Lease use(SQLite::Database& db, std::string_view sql);

 private:
  struct Kept {
    Kept(SQLite::Database& db, const std::string& sql) : statement(db, sql) {}
    SQLite::Statement statement;
    bool in_use = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Kept>, TextHash, std::equal_to<>> kept_;
};

struct StateDatabase::Impl {
  explicit Impl(SQLite::Database connection) : db(std::move(connection)) {}
  std::mutex lock;
  SQLite::Database db;
  // after the connection: finalised before it closes
  StatementCache statements;

  // The kept statement of `sql`, inside locked() only.
  StatementCache::Lease prepared(std::string_view sql) { return statements.use(db, sql); }
};

// A transaction that takes the write lock at once (BEGIN IMMEDIATE) on the
// handle's connection, rolled back by the destructor unless commit() ran.
// Its BEGIN, COMMIT and ROLLBACK are kept statements: a turn commits twice,
// and preparing them each time cost more than running them. Inside locked()
// only.
class KeptTransaction {
 public:
  explicit KeptTransaction(StateDatabase::Impl& impl);
  KeptTransaction(const KeptTransaction&) = delete;
  KeptTransaction& operator=(const KeptTransaction&) = delete;
  ~KeptTransaction();
  void commit();

 private:
  StateDatabase::Impl& impl_;
  bool open_ = true;
};

// Runs `body(db)` under the handle's lock; SQLite's and the column readers'
// failures leave as Error. Other exceptions pass through unchanged.
template <class Body>
auto locked(StateDatabase::Impl& impl, Body&& body) {
  std::lock_guard guard(impl.lock);
  try {
    return body(impl.db);
  } catch (const SQLite::Exception& e) {
    throw Error(e.what(), e.getExtendedErrorCode());
  } catch (const sqlite::ColumnError& e) {
    throw Error(e.what());
  }
}

// Adds to the session's token counters and counts one request (the body of
// add_session_token_usage), inside the caller's lock and transaction.
void add_token_usage(StateDatabase::Impl& impl, std::string_view session_id, std::int32_t input_tokens,
                     std::int32_t output_tokens);

}  // namespace corvanta::database
