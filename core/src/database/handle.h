#pragma once
// What the state database's operation files share: the connection behind
// its lock, and the one way an operation runs.

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

#include "corvanta/database/state_database.h"
#include "corvanta/sqlite/sqlite.h"

namespace corvanta::database {

struct StateDatabase::Impl {
  explicit Impl(SQLite::Database connection) : db(std::move(connection)) {}
  std::mutex lock;
  SQLite::Database db;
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
void add_token_usage(SQLite::Database& db, std::string_view session_id, std::int32_t input_tokens,
                     std::int32_t output_tokens);

}  // namespace corvanta::database
