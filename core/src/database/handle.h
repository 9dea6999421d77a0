#pragma once
// What the state database's operation files share: the connection behind
// its lock, and the one way an operation runs.

#include <SQLiteCpp/Database.h>

#include <mutex>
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

}  // namespace corvanta::database
