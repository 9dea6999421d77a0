#pragma once
// The system's SQLite layer over SQLiteCpp: opening a connection, reading
// columns by the stores' rules, and running numbered migrations.
//
// Statements bind every value as a positional parameter; no caller text is
// spliced into SQL. Failures throw SQLite::Exception (SQLite's message) or
// ColumnError (a value that breaks a reading rule).

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::sqlite {

// Process-wide settings of the library, for a program's main() before any
// thread opens a database (the library takes them only then; later they
// are ignored). Turns off the library's memory statistics, which nothing
// here reads: kept, every allocation of every connection takes one global
// mutex, so connections opened side by side (a first start makes three
// databases at once) wait on each other.
void configure_process();

// How one database's connections are opened.
struct ConnectionOptions {
  // SQLite's open flags (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | ...).
  int flags = 0;
  int busy_timeout_ms = 5000;
  // Run in order after "PRAGMA foreign_keys=ON", e.g. "PRAGMA synchronous=NORMAL".
  std::vector<std::string> pragmas;
};

// Opens `path` with `options`, extended result codes on and foreign-key
// enforcement on: Debian's SQLite leaves it off, and the schemas' cascades
// and references are meant to be live. Throws SQLite::Exception, or
// std::runtime_error when the library cannot enforce foreign keys.
SQLite::Database open_connection(const std::filesystem::path& path, const ConnectionOptions& options);

// A transaction that takes the write lock at once (BEGIN IMMEDIATE): a
// read-change-write never fails half-way on a lock upgrade. Rolled back by
// the destructor unless commit() ran.
class ImmediateTransaction {
 public:
  explicit ImmediateTransaction(SQLite::Database& db) : tx_(db, SQLite::TransactionBehavior::IMMEDIATE) {}
  void commit() { tx_.commit(); }

 private:
  SQLite::Transaction tx_;
};

// A column value that breaks the reading rule of its field; what() names the
// column: "column `title`: NULL where text is required".
class ColumnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Readers of column `index` of the current row. Strict readers throw
// ColumnError; the _or_zero readers give 0 for anything they cannot read.
std::string text(const SQLite::Statement& row, int index);                          // TEXT only
std::optional<std::string> optional_text(const SQLite::Statement& row, int index);  // NULL or TEXT
std::int32_t int32(const SQLite::Statement& row, int index);                        // INTEGER within 32 bits
std::optional<std::int32_t> optional_int32(const SQLite::Statement& row, int index);
std::int64_t int64(const SQLite::Statement& row, int index);  // INTEGER
std::optional<std::int64_t> optional_int64(const SQLite::Statement& row, int index);
bool boolean(const SQLite::Statement& row, int index);  // INTEGER within 32 bits, non-zero
double real(const SQLite::Statement& row, int index);   // REAL or INTEGER
std::optional<double> optional_real(const SQLite::Statement& row, int index);
std::int64_t int64_or_zero(const SQLite::Statement& row, int index);
double real_or_zero(const SQLite::Statement& row, int index);  // REAL or INTEGER, else 0.0

// Binds the value to parameter `index`, or NULL when there is none.
template <class T>
void bind_optional(SQLite::Statement& q, int index, const std::optional<T>& value) {
  if (value)
    q.bind(index, *value);
  else
    q.bind(index);
}

// One statement of a migration step.
struct MigrationStatement {
  // The SQL, one statement. For a column addition, the ALTER TABLE itself.
  std::string sql;
  // Set for "ALTER TABLE <table> ADD COLUMN <column> ...": the statement is
  // skipped when PRAGMA table_info(<table>) already lists the column, so a
  // step can run again over a file that a failed start left half-changed.
  std::string table;
  std::string column;
  // A failure is logged at debug level and the step goes on (column
  // additions aimed at tables of earlier schemas that a file may lack).
  bool tolerate_failure = false;

  static MigrationStatement exec(std::string sql) { return {std::move(sql), {}, {}, false}; }
  static MigrationStatement add_column(std::string table, std::string column, std::string declaration,
                                       bool tolerate_failure = false);
};

// One numbered step: its statements run in one transaction together with
// the version update, so a step either lands whole or not at all.
struct Migration {
  int version = 0;
  std::vector<MigrationStatement> statements;
};

struct MigrationOptions {
  // The one-column table that holds the version: (version INTEGER PRIMARY KEY).
  std::string version_table = "schema_version";
  // Log target of the skipped and tolerated column lines, which read
  // "Migration v{N}: {column} column may already exist: {}".
  std::string log_target = "corvanta_core::sqlite";
  // Called before each statement with the step's version and the
  // statement's index; a test makes a step fail by throwing from it.
  std::function<void(int version, std::size_t index)> before_statement;
  // What these steps make of a new file, as one script made from them at
  // build time; run instead of the steps on a file that holds nothing yet
  // (in one transaction: a failure or a kill leaves nothing). Empty, a
  // before_statement hook set, or the log target's debug lines asked for
  // (they tell of the steps): the steps run.
  std::string_view new_file_script;
};

// The stored version: the first row of the version table in key order; 0
// when the table is missing or empty or the value is no 32-bit integer.
int read_version(SQLite::Database& db, const MigrationOptions& options = {});

// Runs, in ascending order, every step whose version is above the stored
// one. Each step lands whole (its own BEGIN IMMEDIATE transaction; on a new
// file a savepoint in one transaction for all) leaving one version row.
// The first failing step throws and leaves the file at the previous step's
// version with none of its own changes; a killed process leaves none. A
// new file with a script (see MigrationOptions) is made by it instead.
void migrate(SQLite::Database& db, std::span<const Migration> steps, const MigrationOptions& options = {});

}  // namespace corvanta::sqlite
