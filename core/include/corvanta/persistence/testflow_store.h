#pragma once
// The rows of test-flow runs (test_flow_runs) and of their executed steps
// (test_step_runs) in the orchestration database, and the JSON records kept
// inside them. The test-flow manager writes the rows and its handlers read
// them back through the two row readers here; times are milliseconds since
// the Unix epoch.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/persistence/testflow_records.h"
#include "corvanta/sqlite/sqlite.h"

namespace corvanta::persistence::testflow_store {

// One run, from the columns id, flow_path, flow_name, status, started_at,
// completed_at, duration_ms, summary_json, env_json, project_id.
struct FlowRunRecord {
  std::string id;
  std::string flow_path;
  std::string flow_name;
  std::string status;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::int64_t> duration_ms;
  FlowRunSummary summary;
  std::map<std::string, std::string> env;
  std::optional<std::string> project_id;
  bool operator==(const FlowRunRecord&) const = default;
};

// One executed step, from the columns id, flow_run_id, step_index, label,
// command, status, started_at, completed_at, duration_ms, exit_code, output,
// results_json, error.
struct StepRunRecord {
  std::string id;
  std::string flow_run_id;
  std::int64_t step_index = 0;
  std::string label;
  std::optional<std::string> command;
  std::string status;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int32_t> exit_code;
  std::string output;
  std::vector<TestCaseResult> results;
  std::optional<std::string> error;
  bool operator==(const StepRunRecord&) const = default;
};

// The compact object of all eight counters in member order.
std::string write_flow_run_summary(const FlowRunSummary& summary);

// The JSON texts of the columns, read leniently: what does not read is the
// zero summary, the empty environment or the empty list.
FlowRunSummary summary_or_zero(std::string_view summary_json);
std::map<std::string, std::string> env_or_empty(std::string_view env_json);
std::vector<TestCaseResult> results_or_empty(std::string_view results_json);
// The results list as the manager stores it.
std::string write_test_case_results(const std::vector<TestCaseResult>& results);

// The current row of a statement selecting the columns above, in that
// order. Throws sqlite::ColumnError for a required column that is NULL or of
// another kind, for text that is not UTF-8 and for an exit code outside 32
// bits; malformed JSON in the JSON columns never fails.
FlowRunRecord flow_run_from_row(const SQLite::Statement& row);
StepRunRecord step_run_from_row(const SQLite::Statement& row);

}  // namespace corvanta::persistence::testflow_store

namespace corvanta::persistence {
class OrchestrationDb;
}

namespace corvanta::persistence::testflow_store {

// The test-flow tables over the orchestration database: every call takes
// one pooled connection (get_connection) and throws OrchError
// (DbConnectionFailed, DbQueryFailed, DbWriteFailed for a failed insert or
// update). Copies share the one pool.
class TestFlowStore {
 public:
  explicit TestFlowStore(std::shared_ptr<const OrchestrationDb> db);

  // A new run's row: status "running", no completion yet.
  void insert_run(const FlowRunRecord& run) const;
  // The run's outcome; an id without a row changes nothing.
  void finish_run(std::string_view run_id, std::string_view status, std::int64_t completed_at, std::int64_t duration_ms,
                  const FlowRunSummary& summary) const;
  void insert_step_run(const StepRunRecord& step) const;

  // None when no row has that id.
  std::optional<FlowRunRecord> get_run(std::string_view run_id) const;
  // Newest start first; all projects (and runs without one) when none given.
  // A limit beyond the signed 64-bit range fails the statement.
  std::vector<FlowRunRecord> list_runs(const std::optional<std::string>& project_id, std::uint64_t limit) const;
  // The run's step runs by step index.
  std::vector<StepRunRecord> step_runs(std::string_view run_id) const;

  // Runs still "running" belong to a daemon that stopped: they are closed as
  // "cancelled" at `now` (milliseconds). Returns how many.
  std::size_t close_stale_runs(std::int64_t now) const;

 private:
  std::shared_ptr<const OrchestrationDb> db_;
};

}  // namespace corvanta::persistence::testflow_store
