/*
 * Runs one SQL statement against a project's database and writes the whole result as JSON.
 * run_sql_query checks its input, picks the project's file or the user-wide one and calls
 * query_database, which opens a read-only connection, compiles the statement, refuses parameters
 * and writes, then steps through the rows with write_cell. A row limit and a deadline bound the
 * work. Rows gathered before a failure are dropped with it.
 */
#include "app/sql_console.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "corvanta/files/files.h"
#include "corvanta/json/write.h"
#include "corvanta/sqlite/sqlite.h"
#include "corvanta/text/utf8.h"

namespace corvanta::desktop::app {
namespace fs = std::filesystem;

SqlConsoleLimits sql_console_limits() {
  SqlConsoleLimits limits;
  if (const char* v = std::getenv("CORVANTA_SQL_CONSOLE_MAX_ROWS")) {
    std::size_t n = 0;
    std::string_view s(v);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be a number: 10x stops short of the end, 0 is refused and an overflowing
    // value sets ec, each leaving the default.
    if (ec == std::errc() && end == s.data() + s.size() && n > 0) limits.max_rows = n;
  }
  return limits;
}

namespace {

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

// status follows links, so a dangling link counts as absent, as does a path inside a folder that
// may not be searched.
bool has_metadata(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

struct Deadline {
  std::chrono::steady_clock::time_point at;
  bool passed = false;
};

// SQLite calls it every few thousand virtual-machine steps; non-zero
// interrupts the statement.
int past_deadline(void* p) {
  auto* d = static_cast<Deadline*>(p);
  if (std::chrono::steady_clock::now() < d->at) return 0;
  // Lets the row loop tell the time limit from other step errors and name the limit in its
  // message.
  d->passed = true;
  return 1;
}

void write_cell(std::string& out, sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: out += fmt::format("{}", static_cast<std::int64_t>(sqlite3_column_int64(stmt, i))); break;
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt, i);
      if (std::isfinite(d))
        json::write_double(out, d);
      else
        out += "null";
      break;
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      // The length is asked for after the text, since sqlite3_column_text may convert the value
      // and change its size. Using it also keeps what follows an embedded NUL.
      const std::string_view s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      json::write_string(out, text::utf8_lossy(s));
      break;
    }
    case SQLITE_BLOB: json::write_string(out, fmt::format("<blob {} bytes>", sqlite3_column_bytes(stmt, i))); break;
    default: out += "null";
  }
}

std::string query_database(const fs::path& path, const std::string& sql, const SqlConsoleLimits& limits) {
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(
        sqlite::open_connection(path, sqlite::ConnectionOptions{SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, 5000, {}}));
  } catch (const std::exception& e) {
    fail(fmt::format("Failed to open DB (read-only): {}", e.what()));
  }
  sqlite3* h = db->getHandle();
  // A read-only connection still writes other files through ATTACH and
  // VACUUM INTO; with no attachable database both are refused.
  sqlite3_limit(h, SQLITE_LIMIT_ATTACHED, 0);
  // The clock starts before compiling, so preparation counts too. The handler keeps a pointer to
  // this local, which is declared before stmt and so outlives it.
  Deadline deadline{std::chrono::steady_clock::now() + limits.statement_time};
  sqlite3_progress_handler(h, 1000, past_deadline, &deadline);

  sqlite3_stmt* raw = nullptr;
  // The null tail pointer means text after the first statement is ignored: SELECT 1; SELECT 2 runs
  // the first alone.
  if (sqlite3_prepare_v3(h, sql.data(), static_cast<int>(sql.size()), 0, &raw, nullptr) != SQLITE_OK)
    fail(fmt::format("SQL prepare error: {}", sqlite3_errmsg(h)));
  std::unique_ptr<sqlite3_stmt, StatementDeleter> stmt(raw);
  // only a comment: no statement, nothing to run
  if (!stmt) return R"({"columns":[],"rows":[],"row_count":0})";

  std::string columns = "[";
  const int n = sqlite3_column_count(raw);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(raw, i);
    const std::string_view s = name ? name : "";
    if (!text::is_valid_utf8(s)) fail(fmt::format("SQL query error: column {} has a name that is not UTF-8", i));
    if (i) columns += ',';
    json::write_string(columns, s);
  }
  columns += ']';

  // SQLite reads unbound parameters as NULL, which would give a misleading result instead of an
  // error.
  if (int params = sqlite3_bind_parameter_count(raw); params != 0)
    fail(fmt::format("SQL query error: Wrong number of parameters passed to query. Got 0, needed {}", params));
  // Tested before the first step, so nothing of a refused statement has run.
  if (!sqlite3_stmt_readonly(raw)) fail("Row error: attempt to write a readonly database");

  std::string rows = "[";
  std::size_t count = 0;
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      if (deadline.passed)
        fail(fmt::format("SQL query error: the statement ran longer than {} ms", limits.statement_time.count()));
      fail(fmt::format("Row error: {}", sqlite3_errmsg(h)));
    }
    // Tested once another row has arrived: with a limit of 2, two rows pass and a third fails the
    // call.
    if (count == limits.max_rows) fail(fmt::format("SQL query error: more than {} rows", limits.max_rows));
    if (count++) rows += ',';
    rows += '[';
    for (int i = 0; i < n; ++i) {
      if (i) rows += ',';
      write_cell(rows, raw, i);
    }
    rows += ']';
  }
  rows += ']';
  return fmt::format(R"({{"columns":{},"rows":{},"row_count":{}}})", columns, rows, count);
}

}  // namespace

std::string run_sql_query(std::string_view project_path, std::string_view query, const SqlConsoleLimits& limits) {
  if (project_path.empty() || project_path.front() != '/') fail("project_path must be absolute");
  const std::string sql(text::trim_unicode_whitespace(query));
  if (sql.empty()) fail("query cannot be empty");
  const fs::path project_db = fs::path(project_path) / ".corvanta" / "corvanta.db";
  std::optional<fs::path> chosen;
  if (has_metadata(project_db)) {
    // Existence alone decides: a project file that then fails to open is not replaced by the
    // user-wide one.
    chosen = project_db;
  } else {
    try {
      if (auto global = files::global_dir() / "corvanta.db"; has_metadata(global)) chosen = global;
    } catch (const std::exception&) {
      // no home folder: no fallback
    }
  }
  if (!chosen) fail(fmt::format("No database found at {} or ~/.corvanta/corvanta.db", project_db.string()));
  try {
    return query_database(*chosen, sql, limits);
  } catch (const std::runtime_error&) {
    // Texts made by fail pass unchanged; exceptions of other kinds, such as std::bad_alloc, become
    // a runtime_error with the Task error prefix.
    throw;
  } catch (const std::exception& e) {
    fail(fmt::format("Task error: {}", e.what()));
  }
}

}  // namespace corvanta::desktop::app
