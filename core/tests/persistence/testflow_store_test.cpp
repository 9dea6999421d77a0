// Test-flow rows written as the manager writes them and read back through
// the row readers, with damaged JSON and damaged columns.

#include "corvanta/persistence/testflow_store.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace corvanta::persistence::testflow_store {
namespace {

// The positions follow the keys of the text below: total, passed, failed and skipped steps (3, 2,
// 1, 0), then the same four for tests (10, 9, 1, 0). The totals are not zero, so a summary that
// was read can be told from the all-zero fallback.
const FlowRunSummary kSummary{3, 2, 1, 0, 10, 9, 1, 0};
const char* kSummaryText =
    R"({"total_steps":3,"passed_steps":2,"failed_steps":1,"skipped_steps":0,"total_tests":10,"passed_tests":9,"failed_tests":1,"skipped_tests":0})";

TEST(TestFlowStore, SummaryIsWrittenCompactAndReadFromObjectOrArray) {
  EXPECT_EQ(write_flow_run_summary(kSummary), kSummaryText);
  EXPECT_EQ(summary_or_zero(kSummaryText), kSummary);
  // The array form is matched by position in that same order, and blanks around the value are
  // accepted.
  EXPECT_EQ(summary_or_zero(" [3,2,1,0,10,9,1,0] "), kSummary);
  // The cases set to true must fall back as a whole: a missing last key, a negative count,
  // 4294967296 (2^32, one more than 32 unsigned bits hold), a repeated key, text after the value
  // and text that is not JSON. An unknown key is skipped and the rest is still read.
  struct Case {
    const char* text;
    bool zero;
  } cases[] = {
      {R"({"total_steps":3,"passed_steps":2,"failed_steps":1,"skipped_steps":0,"total_tests":10,"passed_tests":9,"failed_tests":1})",
       true},
      {R"({"total_steps":-3,"passed_steps":2,"failed_steps":1,"skipped_steps":0,"total_tests":10,"passed_tests":9,"failed_tests":1,"skipped_tests":0})",
       true},
      {R"({"total_steps":4294967296,"passed_steps":2,"failed_steps":1,"skipped_steps":0,"total_tests":10,"passed_tests":9,"failed_tests":1,"skipped_tests":0})",
       true},
      {R"({"total_steps":3,"total_steps":3,"passed_steps":2,"failed_steps":1,"skipped_steps":0,"total_tests":10,"passed_tests":9,"failed_tests":1,"skipped_tests":0})",
       true},
      {"[3,2,1,0,10,9,1,0] x", true},
      {"not json", true},
      {R"({"extra":1,"total_steps":3,"passed_steps":2,"failed_steps":1,"skipped_steps":0,"total_tests":10,"passed_tests":9,"failed_tests":1,"skipped_tests":0})",
       false},
  };
  // Compares with a default summary instead of kSummary, so a half-filled result also counts as
  // not zero and fails the cases that expect the fallback.
  for (const auto& c : cases) EXPECT_EQ(summary_or_zero(c.text) == FlowRunSummary{}, c.zero) << c.text;
}

TEST(TestFlowStore, ResultsAndEnvironmentFallBackToEmpty) {
  EXPECT_TRUE(results_or_empty("[]").empty());
  // The first element is an object that leaves optional keys out. The second is an array, read in
  // the order name, suite, status, duration_ms, error_message, file, line, so "f.rs" lands in file
  // and 7 in line.
  auto one =
      results_or_empty(R"([{"name":"t","status":"passed","duration_ms":5},["u",null,"pending",null,null,"f.rs",7]])");
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].name, "t");
  EXPECT_EQ(one[0].suite, std::nullopt);
  EXPECT_EQ(one[0].file, std::nullopt);
  EXPECT_EQ(one[0].line, std::nullopt);
  EXPECT_EQ(one[0].duration_ms, std::optional<std::uint64_t>(5));
  EXPECT_EQ(one[1].status, TestCaseStatus::Pending);
  EXPECT_EQ(one[1].line, std::optional<std::uint32_t>(7));
  // one bad element empties the whole list
  EXPECT_TRUE(results_or_empty(R"([{"name":"t","status":"passed"},{"name":"u","status":"error"}])").empty());
  // Status names are matched with their case: "Passed" is as unknown as "error" above.
  EXPECT_TRUE(results_or_empty(R"([{"name":"t","status":"Passed"}])").empty());
  // A single result outside a list is not wrapped into one.
  EXPECT_TRUE(results_or_empty(R"({"name":"t","status":"passed"})").empty());
  // The writer uses the object form and spells absent values as null, so the element that was read
  // from an array comes back with all seven keys.
  EXPECT_EQ(
      write_test_case_results(one),
      R"([{"name":"t","suite":null,"status":"passed","duration_ms":5,"error_message":null,"file":null,"line":null},)"
      R"({"name":"u","suite":null,"status":"pending","duration_ms":null,"error_message":null,"file":"f.rs","line":7}])");
  EXPECT_EQ(results_or_empty(write_test_case_results(one)), one);

  EXPECT_EQ(env_or_empty(R"({"A":"1","B":"two"})"), (std::map<std::string, std::string>{{"A", "1"}, {"B", "two"}}));
  EXPECT_TRUE(env_or_empty(R"(["A"])").empty());
  // A number is not turned into text, and one such value empties the whole map.
  EXPECT_TRUE(env_or_empty(R"({"A":1})").empty());
  EXPECT_TRUE(env_or_empty("{").empty());
}

// Rows as the test-flow manager writes them, through the tables that the
// database has right after migration.
TEST(TestFlowStore, RunAndStepRowsRoundTripAndStepsGoWithTheirRun) {
  test::TestDb t;
  // There is no column list, so the ten values must match the order and number of the table's
  // columns after migration; a column added there breaks this insert. The summary text can be
  // pasted in because it holds no single quote.
  t.exec(std::string("INSERT INTO test_flow_runs VALUES ('r1', 'flows/a.yaml', 'A', 'passed', 1000, 2500, 1500, '") +
         kSummaryText + "', '{\"CI\":\"1\"}', 'p1')");
  // The three columns not named here stay NULL. Both JSON columns hold valid JSON of the wrong
  // shape: an array of two where eight numbers are needed, and a bare number where an object is
  // needed.
  t.exec(
      "INSERT INTO test_flow_runs (id, flow_path, flow_name, status, started_at, summary_json, env_json) "
      "VALUES ('r2', 'b.yaml', 'B', 'running', 3000, '[1,2]', '7')");
  t.exec(
      "INSERT INTO test_step_runs VALUES ('s1', 'r1', 0, 'build', NULL, 'passed', 1000, 1200, 200, NULL, 'ok', "
      "'[{\"name\":\"t\",\"status\":\"failed\",\"error_message\":\"boom\"}]', NULL)");
  t.exec(
      "INSERT INTO test_step_runs VALUES ('s2', 'r1', 1, 'test', 'cargo test', 'failed', 1200, 2500, 1300, 101, "
      "'out', '[]', 'exit 101')");

  auto conn = get_connection(t.db);
  // The row readers go by position, as the unnamed columns in DamagedColumnsAreTheRowsReadingError
  // show, so the order of this select list is part of the contract.
  SQLite::Statement runs(*conn,
                         "SELECT id, flow_path, flow_name, status, started_at, completed_at, duration_ms, summary_json, "
                         "env_json, project_id FROM test_flow_runs ORDER BY started_at DESC");
  std::vector<FlowRunRecord> got;
  while (runs.executeStep()) got.push_back(flow_run_from_row(runs));
  ASSERT_EQ(got.size(), 2u);
  // r2 started at 3000 and r1 at 1000, so the descending order puts r2 first. Its damaged JSON
  // gives empty values and does not cost the row.
  EXPECT_EQ(got[0].id, "r2");
  EXPECT_EQ(got[0].summary, FlowRunSummary{});
  EXPECT_TRUE(got[0].env.empty());
  EXPECT_EQ(got[0].completed_at, std::nullopt);
  EXPECT_EQ(got[0].project_id, std::nullopt);
  EXPECT_EQ(got[1].summary, kSummary);
  EXPECT_EQ(got[1].env.at("CI"), "1");
  EXPECT_EQ(got[1].duration_ms, std::optional<std::int64_t>(1500));
  EXPECT_EQ(got[1].project_id, std::optional<std::string>("p1"));

  SQLite::Statement steps(*conn,
                          "SELECT id, flow_run_id, step_index, label, command, status, started_at, completed_at, "
                          "duration_ms, exit_code, output, results_json, error FROM test_step_runs "
                          "WHERE flow_run_id = ?1 ORDER BY step_index ASC");
  steps.bind(1, "r1");
  std::vector<StepRunRecord> step_list;
  while (steps.executeStep()) step_list.push_back(step_run_from_row(steps));
  ASSERT_EQ(step_list.size(), 2u);
  // A NULL command or exit code is read as absent, not as empty text or 0.
  EXPECT_EQ(step_list[0].command, std::nullopt);
  EXPECT_EQ(step_list[0].exit_code, std::nullopt);
  ASSERT_EQ(step_list[0].results.size(), 1u);
  EXPECT_EQ(step_list[0].results[0].error_message, std::optional<std::string>("boom"));
  EXPECT_EQ(step_list[1].exit_code, std::optional<std::int32_t>(101));
  EXPECT_EQ(step_list[1].error, std::optional<std::string>("exit 101"));

  // a step names an existing run, and goes when its run goes
  EXPECT_THROW(t.exec("INSERT INTO test_step_runs (id, flow_run_id, step_index, label, status, started_at, output, "
                      "results_json) VALUES ('s9', 'nope', 0, 'x', 'passed', 1, '', '[]')"),
               SQLite::Exception);
  t.exec("DELETE FROM test_flow_runs WHERE id = 'r1'");
  // Zero proves two things: s1 and s2 went with r1, and the refused s9 left no row.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM test_step_runs"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                    "('idx_test_flow_runs_project', 'idx_test_step_runs_run')"),
            2);
}

TEST(TestFlowStore, DamagedColumnsAreTheRowsReadingError) {
  test::TestDb t;
  auto conn = get_connection(t.db);
  // the readers see the kinds SQLite reports, whatever the table says
  struct Case {
    // Ten literals in the order of the run columns, with one of them damaged. No table is
    // involved, so no column type can convert a value: '1' stays text and is refused as an
    // integer.
    const char* select;
    // A part of the message, not all of it. The first case also checks the column name, which
    // SQLite takes from the expression itself when there is no alias, here NULL.
    const char* error;
  } cases[] = {
      {"SELECT NULL, 'p', 'n', 's', 1, NULL, NULL, '{}', '{}', NULL", "column `NULL`: NULL where text is required"},
      {"SELECT 'i', 'p', 'n', 's', '1', NULL, NULL, '{}', '{}', NULL", "where an integer is required"},
      {"SELECT 'i', 'p', 'n', 's', 1, 'x', NULL, '{}', '{}', NULL", "where an integer is required"},
      {"SELECT 'i', 'p', 'n', 's', 1, NULL, NULL, '{}', '{}', 5", "where text is required"},
      {"SELECT 'i', CAST(x'ff' AS TEXT), 'n', 's', 1, NULL, NULL, '{}', '{}', NULL", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SQLite::Statement q(*conn, c.select);
    ASSERT_TRUE(q.executeStep());
    try {
      flow_run_from_row(q);
      // Reached when the reader accepts the damaged row; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << c.select;
    } catch (const sqlite::ColumnError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // The tenth value is the exit code. 4294967296 is 2^32 and does not fit its 32 bits; cut down it
  // would read as 0, a success, so the reader must throw.
  SQLite::Statement big(*conn,
                        "SELECT 's', 'r', 0, 'l', NULL, 'passed', 1, NULL, NULL, 4294967296, '', '[]', NULL AS error");
  ASSERT_TRUE(big.executeStep());
  EXPECT_THROW(step_run_from_row(big), sqlite::ColumnError);
}

TEST(TestFlowStore, RunsAndStepRunsAreStoredUpdatedListedAndClosed) {
  test::TestDb t;
  // The store gets a copy of the handle, made after t has migrated the database.
  const TestFlowStore store(std::make_shared<const OrchestrationDb>(t.db));
  // Builds a run as it stands at its start: no completion time, duration or summary yet.
  auto run = [](std::string id, std::int64_t started, std::optional<std::string> project) {
    FlowRunRecord r;
    r.id = std::move(id);
    r.flow_path = "/p/.corvanta/flows/f.yml";
    r.flow_name = "f";
    r.status = "running";
    r.started_at = started;
    r.env = {{"A", "1"}};
    r.project_id = std::move(project);
    return r;
  };
  // The start times 100, 300, 200 differ from the order of insertion, so the lists below prove
  // sorting by started_at.
  store.insert_run(run("old", 100, "p1"));
  store.insert_run(run("new", 300, "p1"));
  store.insert_run(run("other", 200, std::nullopt));
  store.finish_run("old", "passed", 150, 50, kSummary);
  // Finishing an unknown run is not an error and must not add a row, which the full list below
  // would show.
  store.finish_run("no-such-run", "passed", 150, 50, kSummary);

  const auto old = store.get_run("old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, "passed");
  EXPECT_EQ(old->completed_at, 150);
  EXPECT_EQ(old->summary, kSummary);
  EXPECT_EQ(old->env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_FALSE(store.get_run("absent"));

  auto ids = [](const std::vector<FlowRunRecord>& runs) {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.id);
    return out;
  };
  // Without a project the list is not filtered, so "other", which has no project, appears too.
  EXPECT_EQ(ids(store.list_runs(std::nullopt, 50)), (std::vector<std::string>{"new", "other", "old"}));
  // The limit applies after the filter and the sort: p1 owns "new" and "old", and the later one
  // stays.
  EXPECT_EQ(ids(store.list_runs("p1", 1)), (std::vector<std::string>{"new"}));
  // A limit of 0 means no rows, not no limit.
  EXPECT_TRUE(store.list_runs(std::nullopt, 0).empty());
  // 2^63 is one more than a signed 64-bit integer holds. Wrapped to a negative number it would
  // mean "no limit" to SQLite, so the store must refuse it.
  EXPECT_THROW(store.list_runs(std::nullopt, std::uint64_t(1) << 63), OrchError);

  // Step 1 is stored before step 0, so s0 coming first below shows that step_runs sorts by
  // step_index.
  for (std::int64_t index : {1, 0}) {
    StepRunRecord s;
    s.id = "s" + std::to_string(index);
    s.flow_run_id = "new";
    s.step_index = index;
    s.label = "l";
    s.status = "failed";
    s.started_at = 10;
    s.completed_at = 20;
    s.duration_ms = 10;
    s.exit_code = -1;
    s.results = {TestCaseResult{"t", std::nullopt, TestCaseStatus::Passed, 3, std::nullopt, std::nullopt, std::nullopt}};
    s.error = "boom";
    store.insert_step_run(s);
  }
  const auto steps = store.step_runs("new");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].id, "s0");
  EXPECT_EQ(steps[1].exit_code, -1);
  EXPECT_EQ(steps[1].results.size(), 1u);
  EXPECT_TRUE(store.step_runs("absent").empty());

  // the two runs still "running" belong to a daemon that stopped
  EXPECT_EQ(store.close_stale_runs(1000), 2u);
  EXPECT_EQ(store.get_run("new")->status, "cancelled");
  // The argument of close_stale_runs becomes the completion time of the runs it closes.
  EXPECT_EQ(store.get_run("new")->completed_at, 1000);
  // A run that has already finished keeps its status; it is also not among the 2 counted.
  EXPECT_EQ(store.get_run("old")->status, "passed");
}

}  // namespace
}  // namespace corvanta::persistence::testflow_store
