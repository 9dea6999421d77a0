/*
 * Runs queries through the SQL console against real SQLite files in a temporary home. The console
 * looks for a project's own database first and then for the user's, answers with columns, rows and
 * a row count as JSON, and must not write anything. Besides comparing replies, the tests look at
 * the files afterwards, and they pass small limits straight to run_sql_query to reach the row and
 * time bounds.
 */
#include "app/sql_console.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "command_call.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::app {
namespace {

namespace fs = std::filesystem;

// The connection closes on return, so the data is complete on disk before the console opens the
// file.
void make_db(const fs::path& path, const char* sql) {
  fs::create_directories(path.parent_path());
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(sql);
}

// Counts over a connection of its own, so the result does not depend on what the console reports.
std::int64_t count_rows(const fs::path& path) {
  SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT count(*) FROM t").getInt64();
}

TEST(SqlConsole, AnswersAndRefusesByTable) {
  testkit::TestHome home;
  const fs::path project = home.work() / "proj";
  const fs::path db = project / ".corvanta" / "corvanta.db";
  make_db(db, "CREATE TABLE t(a INTEGER, b TEXT); INSERT INTO t VALUES (1,'x'),(2,'y');");
  const std::string p = project.string();
  const std::string escaped_file = (home.work() / "copy.db").string();
  struct Case {
    std::string path;
    std::string query;
    bool ok;
    std::string text;
  };
  // The path is checked before the query, so two empty strings are refused for the path. Just the
  // first statement runs: the DELETE after the semicolon has no effect, and the stray x is never
  // parsed. A blob is shown by its size, the infinite 9e999 becomes null, and the invalid byte ff
  // in text becomes U+FFFD, written here as the bytes EF BF BD. A comment alone is an empty
  // result, not an error, but a query of blanks is refused.
  const Case cases[] = {
      {"", "", false, "project_path must be absolute"},
      {"project", "SELECT 1", false, "project_path must be absolute"},
      {p, " \n\t ", false, "query cannot be empty"},
      {p, "SELECT 1 AS a, NULL AS b, 2.5 AS c, 'x' AS d, x'0102' AS e, 9e999 AS f, CAST(x'61ff' AS TEXT) AS g", true,
       R"({"columns":["a","b","c","d","e","f","g"],"rows":[[1,null,2.5,"x","<blob 2 bytes>",null,"a)"
       "\xEF\xBF\xBD"
       R"("]],"row_count":1})"},
      {p, "SELECT a, a FROM t WHERE a > 5", true, R"({"columns":["a","a"],"rows":[],"row_count":0})"},
      {p, "SELECT a FROM t ORDER BY a; DELETE FROM t", true, R"({"columns":["a"],"rows":[[1],[2]],"row_count":2})"},
      {p, "-- nothing", true, R"({"columns":[],"rows":[],"row_count":0})"},
      {p, "SELECT * FROM t WHERE a = ?", false,
       "SQL query error: Wrong number of parameters passed to query. Got 0, needed 1"},
      {p, "SELEC 1", false, "SQL prepare error: near \"SELEC\": syntax error"},
      {p, "DELETE FROM t", false, "Row error: attempt to write a readonly database"},
      {p, "SELECT * FROM t; x", true, R"({"columns":["a","b"],"rows":[[1,"x"],[2,"y"]],"row_count":2})"},
      // a read-only connection would still write these other files
      {p, "VACUUM INTO '" + escaped_file + "'", false, "Row error: attempt to write a readonly database"},
      {p, "ATTACH '" + escaped_file + "' AS o", false, "Row error: too many attached databases - max 0"},
      {(home.work() / "other").string(), "SELECT 1", false,
       "No database found at " + (home.work() / "other" / ".corvanta" / "corvanta.db").string() +
           " or ~/.corvanta/corvanta.db"},
  };
  CommandHarness h;
  for (const auto& c : cases) {
    std::string args = R"({"projectPath":)" + json_quote(c.path) + R"(,"query":)" + json_quote(c.query) + "}";
    Reply r = h.call("run_sql_query", args);
    EXPECT_EQ(r.ok, c.ok) << c.query;
    EXPECT_EQ(r.text, c.text) << c.query;
  }
  // Both rows must still be there after the two DELETE queries, and VACUUM and ATTACH must not
  // have created the other file.
  EXPECT_EQ(count_rows(db), 2);
  EXPECT_FALSE(fs::exists(home.work() / "copy.db"));
}

TEST(SqlConsole, FallsBackToTheUserDatabaseAndBoundsTheRows) {
  testkit::TestHome home;
  // The recursive query fills the table with 1 to 50, which gives the row limits below an exact
  // edge.
  make_db(home.home() / ".corvanta" / "corvanta.db",
          "CREATE TABLE t(a); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 50) "
          "INSERT INTO t SELECT i FROM n;");
  // This project has no database, so the queries reach the one in the home directory.
  const std::string project = (home.work() / "none").string();
  EXPECT_EQ(run_sql_query(project, "SELECT count(*) AS n FROM t"), R"({"columns":["n"],"rows":[[50]],"row_count":1})");
  SqlConsoleLimits limits;
  // One row too many refuses the whole answer; it is not cut down to 49 rows. The limit itself is
  // allowed, as 50 rows under a limit of 50 show below.
  limits.max_rows = 49;
  try {
    run_sql_query(project, "SELECT a FROM t", limits);
    ADD_FAILURE() << "50 rows answered under a limit of 49";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SQL query error: more than 49 rows");
  }
  limits.max_rows = 50;
  EXPECT_NE(run_sql_query(project, "SELECT a FROM t", limits).find(R"("row_count":50)"), std::string::npos);
  // a statement that runs past its time is interrupted
  limits.statement_time = std::chrono::milliseconds(0);
  try {
    // The recursion has no WHERE to end it and count(*) yields no row until it is done, so neither
    // the row limit nor the query itself can stop it. Just the time limit does, and the error
    // names that limit in milliseconds.
    run_sql_query(project, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n) SELECT count(*) FROM n",
                  limits);
    ADD_FAILURE() << "an endless statement answered";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SQL query error: the statement ran longer than 0 ms");
  }
}

}  // namespace
}  // namespace corvanta::desktop::app
