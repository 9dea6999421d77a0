#pragma once
// The project database query console: one read-only statement against a
// project's .corvanta/corvanta.db (or the user-wide ~/.corvanta/corvanta.db),
// answered whole as {columns, rows, row_count}.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvanta::desktop::app {

struct SqlConsoleLimits {
  // More rows than this fail the call instead of growing the answer.
  std::size_t max_rows = 100'000;
  // A statement still running after this is interrupted.
  std::chrono::milliseconds statement_time{30'000};
};

// CORVANTA_SQL_CONSOLE_MAX_ROWS when it is a positive whole number, else
// 100,000 rows; 30 s per statement.
SqlConsoleLimits sql_console_limits();

// Runs the first statement of `query` on a read-only connection that can
// neither attach other files nor run a statement that writes. Blocks: call
// it from the blocking pool. Throws std::runtime_error with the answer's
// error text.
std::string run_sql_query(std::string_view project_path, std::string_view query,
                          const SqlConsoleLimits& limits = sql_console_limits());

}  // namespace corvanta::desktop::app
