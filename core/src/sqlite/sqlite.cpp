#include "corvanta/sqlite/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <limits>

#include "corvanta/files/private.h"
#include "corvanta/log/log.h"

namespace corvanta::sqlite {

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

[[noreturn]] void refuse(const SQLite::Statement& row, int index, std::string_view expected) {
  throw ColumnError(fmt::format("column `{}`: {} where {} is required", row.getColumnName(index),
                                storage_class_name(row.getColumn(index).getType()), expected));
}

int type_of(const SQLite::Statement& row, int index) { return row.getColumn(index).getType(); }

bool fits_int32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

bool has_column(SQLite::Database& db, const std::string& table, const std::string& column) {
  // table_info of a missing table yields no rows: the addition then runs and
  // fails (or is tolerated) with SQLite's own message
  SQLite::Statement info(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  info.bind(1, table);
  info.bind(2, column);
  return info.executeStep();
}

}  // namespace

void configure_process() { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

namespace {

void make_private(const std::filesystem::path& path, int flags) {
  const std::string& name = path.native();
  if (name.empty() || name == ":memory:" || (flags & SQLITE_OPEN_MEMORY) != 0) return;
  if ((flags & SQLITE_OPEN_URI) != 0 && name.starts_with("file:")) return;
  if ((flags & SQLITE_OPEN_READWRITE) == 0) return;
  // SQLite gives the write-ahead log, the shared memory and the journal the
  // main file's mode when it makes them: the main file is made (or found
  // and tightened) 0600 first, and the others a wider mode left are
  // tightened too
  if ((flags & SQLITE_OPEN_CREATE) != 0) {
    files::make_private_file(path);
  } else {
    files::tighten_private(path);
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) files::tighten_private(path.string() + suffix);
}

}  // namespace

SQLite::Database open_connection(const std::filesystem::path& path, const ConnectionOptions& options) {
  try {
    make_private(path, options.flags);
  } catch (const std::system_error& e) {
    // a file that cannot be made or opened here fails SQLite's open below,
    // with SQLite's own words; one that is there and stays open to others
    // is said
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
      log::logger("corvanta_core::sqlite").warn("{}", e.what());
  }
  SQLite::Database db(path.string(), options.flags, options.busy_timeout_ms);
  sqlite3_extended_result_codes(db.getHandle(), 1);
  db.exec("PRAGMA foreign_keys=ON");
  // a library built without foreign-key support ignores the pragma silently
  SQLite::Statement check(db, "PRAGMA foreign_keys");
  if (!check.executeStep() || check.getColumn(0).getInt() != 1) {
    throw std::runtime_error("this SQLite library cannot enforce foreign keys");
  }
  check.reset();
  for (const std::string& pragma : options.pragmas) db.exec(pragma);
  return db;
}

std::string text(const SQLite::Statement& row, int index) {
  if (type_of(row, index) != SQLITE_TEXT) refuse(row, index, "text");
  return row.getColumn(index).getString();
}

std::optional<std::string> optional_text(const SQLite::Statement& row, int index) {
  const int t = type_of(row, index);
  if (t == SQLITE_NULL) return std::nullopt;
  if (t != SQLITE_TEXT) refuse(row, index, "text or NULL");
  return row.getColumn(index).getString();
}

std::int32_t int32(const SQLite::Statement& row, int index) {
  if (type_of(row, index) != SQLITE_INTEGER) refuse(row, index, "a 32-bit integer");
  const std::int64_t v = row.getColumn(index).getInt64();
  if (!fits_int32(v)) {
    throw ColumnError(fmt::format("column `{}`: {} is out of the 32-bit range", row.getColumnName(index), v));
  }
  return static_cast<std::int32_t>(v);
}

std::optional<std::int32_t> optional_int32(const SQLite::Statement& row, int index) {
  if (type_of(row, index) == SQLITE_NULL) return std::nullopt;
  return int32(row, index);
}

std::int64_t int64(const SQLite::Statement& row, int index) {
  if (type_of(row, index) != SQLITE_INTEGER) refuse(row, index, "an integer");
  return row.getColumn(index).getInt64();
}

std::optional<std::int64_t> optional_int64(const SQLite::Statement& row, int index) {
  if (type_of(row, index) == SQLITE_NULL) return std::nullopt;
  return int64(row, index);
}

bool boolean(const SQLite::Statement& row, int index) { return int32(row, index) != 0; }

double real(const SQLite::Statement& row, int index) {
  const int t = type_of(row, index);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) refuse(row, index, "a number");
  return row.getColumn(index).getDouble();
}

std::optional<double> optional_real(const SQLite::Statement& row, int index) {
  if (type_of(row, index) == SQLITE_NULL) return std::nullopt;
  return real(row, index);
}

std::int64_t int64_or_zero(const SQLite::Statement& row, int index) {
  return type_of(row, index) == SQLITE_INTEGER ? row.getColumn(index).getInt64() : 0;
}

double real_or_zero(const SQLite::Statement& row, int index) {
  const int t = type_of(row, index);
  return t == SQLITE_FLOAT || t == SQLITE_INTEGER ? row.getColumn(index).getDouble() : 0.0;
}

MigrationStatement MigrationStatement::add_column(std::string table, std::string column, std::string declaration,
                                                  bool tolerate_failure) {
  std::string sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration);
  return {std::move(sql), std::move(table), std::move(column), tolerate_failure};
}

int read_version(SQLite::Database& db, const MigrationOptions& options) {
  try {
    SQLite::Statement q(db, fmt::format("SELECT version FROM {} LIMIT 1", options.version_table));
    if (!q.executeStep()) return 0;
    const SQLite::Column v = q.getColumn(0);
    if (v.getType() != SQLITE_INTEGER || !fits_int32(v.getInt64())) return 0;
    return static_cast<int>(v.getInt64());
  } catch (const SQLite::Exception&) {
    return 0;  // no version table yet: a new file
  }
}

namespace {

// The statements of one step and its version update, inside whatever
// transaction or savepoint the caller holds.
void run_step(SQLite::Database& db, const Migration& step, const MigrationOptions& options, spdlog::logger& lg) {
  for (std::size_t i = 0; i < step.statements.size(); ++i) {
    const MigrationStatement& s = step.statements[i];
    if (options.before_statement) options.before_statement(step.version, i);
    if (!s.column.empty() && has_column(db, s.table, s.column)) {
      lg.debug("Migration v{}: {} column may already exist: duplicate column name: {}", step.version, s.column,
               s.column);
      continue;
    }
    if (!s.tolerate_failure) {
      db.exec(s.sql);
      continue;
    }
    try {
      db.exec(s.sql);
    } catch (const SQLite::Exception& e) {
      // an I/O or disk-full error may have rolled the whole step back:
      // going on would commit the rest without it
      if (sqlite3_get_autocommit(db.getHandle()) != 0) throw;
      // any other statement error undoes that statement only
      lg.debug("Migration v{}: {} column may already exist: {}", step.version, s.column, e.what());
    }
  }
  db.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (version INTEGER PRIMARY KEY)", options.version_table));
  db.exec(fmt::format("DELETE FROM {}", options.version_table));
  SQLite::Statement set(db, fmt::format("INSERT INTO {} (version) VALUES (?1)", options.version_table));
  set.bind(1, step.version);
  set.exec();
}

// A new file: every step in one transaction, each inside a savepoint of its
// own. One commit instead of one per step spares a journal write and its
// syncs per step, which made the first start several times slower than the
// next. A start killed before the commit leaves nothing committed (the hot
// journal is rolled back on the next open, which then runs every step); a
// failing step is rolled back to its savepoint and the steps before it are
// committed, so the file ends where step-by-step migration would leave it.
void migrate_in_one_transaction(SQLite::Database& db, std::span<const Migration> steps, const MigrationOptions& options,
                                spdlog::logger& lg) {
  ImmediateTransaction tx(db);
  for (const Migration& step : steps) {
    db.exec("SAVEPOINT migration_step");
    try {
      run_step(db, step, options, lg);
      db.exec("RELEASE migration_step");
    } catch (...) {
      // with autocommit back on, SQLite has rolled the whole transaction
      // back already (I/O error, disk full): nothing is left to keep
      if (sqlite3_get_autocommit(db.getHandle()) == 0) {
        try {
          db.exec("ROLLBACK TO migration_step");
          db.exec("RELEASE migration_step");
          tx.commit();
        } catch (const std::exception& e) {
          lg.warn("Migration v{}: the steps before it could not be kept: {}", step.version, e.what());
        }
      }
      throw;
    }
  }
  tx.commit();
}

}  // namespace

void migrate(SQLite::Database& db, std::span<const Migration> steps, const MigrationOptions& options) {
  spdlog::logger& lg = log::logger(options.log_target);
  const int current = read_version(db, options);
  if (current == 0) {
    // only a file with nothing in it yet: one whose version was lost, or
    // older than the version table, keeps the tables it has, which the
    // steps take as they find them; and the steps' own debug lines tell of
    // the steps: asked for, the steps run
    if (!options.new_file_script.empty() && !options.before_statement && !lg.should_log(spdlog::level::debug) &&
        db.execAndGet("SELECT count(*) FROM sqlite_master").getInt64() == 0) {
      ImmediateTransaction tx(db);
      db.exec(std::string(options.new_file_script));
      tx.commit();
      return;
    }
    migrate_in_one_transaction(db, steps, options, lg);
    return;
  }
  for (const Migration& step : steps) {
    if (step.version <= current) continue;
    ImmediateTransaction tx(db);
    run_step(db, step, options, lg);
    tx.commit();
  }
}

}  // namespace corvanta::sqlite
