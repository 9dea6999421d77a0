#pragma once
// The daemon's test-flow runs. start_flow_run reads and checks a flow file,
// stores the run's row and starts the flow engine as a task of the runtime
// under a child of the daemon's shutdown token; the engine's reports become
// the five test-flow events, the step rows and the run's final row, and the
// finished run is indexed for search. The manager's lock covers only its
// two tables (running runs, test history): the file is read and the row
// stored outside it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "corvanta/runtime/cancellation.h"
#include "corvanta/testflow/flow_definition.h"
#include "corvanta/testflow/flow_engine.h"

namespace boost::asio {
class io_context;
}
namespace corvanta::persistence::testflow_store {
class TestFlowStore;
}
namespace corvanta::daemon::events {
class EventBus;
}
namespace corvanta::daemon::search {
class SearchEngine;
}

namespace corvanta::daemon::testflow_manager {

using persistence::testflow_store::TestFlowStore;

struct ActiveFlowRun {
  std::string flow_name;
  runtime::CancellationToken cancel;
  std::int64_t started_at = 0;
};

// One recorded outcome of a test case.
struct TestOutcome {
  std::string test_name;
  std::optional<std::string> suite;
  bool passed = false;
};

struct StartedRun {
  std::string run_id;
  std::string flow_name;
  std::uint64_t step_count = 0;
};

// A test whose outcome changes between runs.
struct FlakyTest {
  std::string test_name;
  std::optional<std::string> suite;
  double pass_rate = 0;
  std::uint32_t run_count = 0;
  std::string severity;  // "high", "medium" or "low"
};

// What the manager and every run's callback share.
struct RunTables {
  std::mutex mutex;
  std::unordered_map<std::string, ActiveFlowRun> runs;
  std::unordered_map<std::string, std::vector<TestOutcome>> history;
  std::size_t history_limit = 50;
};

struct ManagerParts {
  std::shared_ptr<events::EventBus> events;
  std::shared_ptr<const TestFlowStore> store;
  // None: finished runs are not indexed.
  std::shared_ptr<const search::SearchEngine> search;
  // None: no run can start.
  boost::asio::io_context* runtime = nullptr;
  runtime::CancellationToken shutdown;
  testflow::flow_engine::EngineOptions engine;
};

class TestFlowManager {
 public:
  explicit TestFlowManager(ManagerParts parts);

  // Reads, checks and starts the flow; the error text otherwise ("Failed to
  // parse flow: [9001] Internal error: ...", "flow path must be absolute").
  // Blocks (file, database): call it on the blocking pool.
  std::variant<StartedRun, std::string> start_flow_run(const std::string& flow_path,
                                                       const std::optional<std::string>& project_id,
                                                       const testflow::EnvMap& env_overrides);
  // Cancels a running run; false when no run of this daemon has that id.
  bool stop_flow_run(const std::string& run_id);
  // Tests with at least 5 outcomes that neither always nor never passed,
  // lowest pass rate first.
  std::vector<FlakyTest> flaky_tests() const;
  // Whether a run of this daemon is still going.
  bool is_running(const std::string& run_id) const;

 private:
  ManagerParts parts_;
  std::shared_ptr<RunTables> tables_;
};

// "{status} — {total} total, {passed} passed, {failed} failed ({ms}ms)".
std::string format_run_summary(std::string_view status, const persistence::testflow_store::FlowRunSummary& summary,
                               std::uint64_t duration_ms);

// The checks a flow passes before it runs; the failure text otherwise.
std::optional<std::string> validate_flow(const testflow::FlowDefinition& flow);

// The environment overrides as stored: secret names' values shown as
// "[redacted]".
std::map<std::string, std::string> stored_overrides(const testflow::EnvMap& env_overrides);

// Adds the outcomes of a step's test cases, keyed "suite::name" (the name
// alone without a suite), each list keeping its newest `limit`. Only passed
// and failed cases are outcomes: pending, skipped and ignored ones are no
// runs of the test.
void record_outcomes(RunTables& tables, const std::vector<persistence::testflow_store::TestCaseResult>& cases);

// The flaky-test report over a history.
std::vector<FlakyTest> flaky_report(const std::unordered_map<std::string, std::vector<TestOutcome>>& history);

}  // namespace corvanta::daemon::testflow_manager
