// Test-flow run and step rows, and the JSON records kept inside them.

#include "corvanta/persistence/testflow_store.h"

#include <fmt/format.h>

#include "corvanta/json/file.h"
#include "corvanta/json/parse.h"
#include "corvanta/text/utf8.h"

namespace corvanta::persistence::testflow_store {

namespace {

// Column text that the handlers pass on to clients as JSON strings: a text
// that is no UTF-8 would turn into a broken answer, so the row refuses it.
std::string utf8_text(const SQLite::Statement& row, int index) {
  std::string s = sqlite::text(row, index);
  if (!text::is_valid_utf8(s))
    throw sqlite::ColumnError(fmt::format("column `{}`: text that is not valid UTF-8", row.getColumnName(index)));
  return s;
}

// NULL is a legitimate absent value and is told apart before the read; anything else has to pass
// the same UTF-8 check as a required column.
std::optional<std::string> optional_utf8_text(const SQLite::Statement& row, int index) {
  if (row.getColumn(index).isNull()) return std::nullopt;
  return utf8_text(row, index);
}

// Stops at the first element that does not read and leaves the reason in err. By then out may hold
// the elements before it, so it is of use only when the result is true.
bool read_results(const json::Value& v, std::vector<TestCaseResult>& out, json::fields::Failure& err) {
  if (!v.is_array()) return json::fields::fail_at(v, err, json::fields::invalid_type(v, "a sequence"));
  out.clear();
  for (const json::Value& e : v.as_array()) {
    TestCaseResult r;
    if (!read_test_case_result(e, r, err)) return false;
    out.push_back(std::move(r));
  }
  return true;
}

// Values have to be strings; a number or a nested object fails the whole map. Should a name come
// twice, the later value replaces the earlier.
bool read_env(const json::Value& v, std::map<std::string, std::string>& out, json::fields::Failure& err) {
  if (!v.is_object()) return json::fields::fail_at(v, err, json::fields::invalid_type(v, "a map"));
  out.clear();
  for (const auto& m : v.as_object()) {
    if (!m.value.is_string())
      return json::fields::fail_at(m.value, err, json::fields::invalid_type(m.value, "a string"));
    out.insert_or_assign(m.name, m.value.as_string());
  }
  return true;
}

}  // namespace

std::string write_flow_run_summary(const FlowRunSummary& summary) {
  std::string out;
  write_flow_run_summary_object(out, summary);
  return out;
}

// A summary that does not read becomes a default one, so damaged JSON does not hide the run it
// belongs to.
FlowRunSummary summary_or_zero(std::string_view summary_json) {
  auto r = json::read_document(
      summary_json, [](const json::Value& v) { return json::fields::read_or_throw(v, &read_flow_run_summary); });
  return r.ok() ? r.value() : FlowRunSummary{};
}

// All or nothing: for {"A":"1","B":2} the number fails read_env, and the result is an empty map,
// not one with A alone.
std::map<std::string, std::string> env_or_empty(std::string_view env_json) {
  auto r = json::read_document(env_json, [](const json::Value& v) { return json::fields::read_or_throw(v, &read_env); });
  return r.ok() ? std::move(r.value()) : std::map<std::string, std::string>{};
}

// One bad element empties the whole list, because read_results gives up on it. The step is still
// returned, just without its case results.
std::vector<TestCaseResult> results_or_empty(std::string_view results_json) {
  auto r = json::read_document(results_json,
                               [](const json::Value& v) { return json::fields::read_or_throw(v, &read_results); });
  return r.ok() ? std::move(r.value()) : std::vector<TestCaseResult>{};
}

// The counterpart of results_or_empty. The comma goes before each element but the first, so no
// results give [] and never a trailing comma.
std::string write_test_case_results(const std::vector<TestCaseResult>& results) {
  std::string out = "[";
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i != 0) out += ',';
    write_test_case_result_object(out, results[i]);
  }
  out += ']';
  return out;
}

// The column numbers follow kRunColumns. Two kinds of damage are treated differently: text that is
// not UTF-8 throws and refuses the row, while valid text that is not the expected JSON only resets
// the summary or the environment.
FlowRunRecord flow_run_from_row(const SQLite::Statement& row) {
  FlowRunRecord r;
  r.summary = summary_or_zero(utf8_text(row, 7));
  r.env = env_or_empty(utf8_text(row, 8));
  r.id = utf8_text(row, 0);
  r.flow_path = utf8_text(row, 1);
  r.flow_name = utf8_text(row, 2);
  r.status = utf8_text(row, 3);
  r.started_at = sqlite::int64(row, 4);
  r.completed_at = sqlite::optional_int64(row, 5);
  r.duration_ms = sqlite::optional_int64(row, 6);
  r.project_id = optional_utf8_text(row, 9);
  return r;
}

// The column numbers follow the SELECT in step_runs, not the order in which members are set here.
// As with runs, results that do not read become empty, while a wrong column type or broken UTF-8
// refuses the row.
StepRunRecord step_run_from_row(const SQLite::Statement& row) {
  StepRunRecord r;
  r.results = results_or_empty(utf8_text(row, 11));
  r.id = utf8_text(row, 0);
  r.flow_run_id = utf8_text(row, 1);
  r.step_index = sqlite::int64(row, 2);
  r.label = utf8_text(row, 3);
  r.command = optional_utf8_text(row, 4);
  r.status = utf8_text(row, 5);
  r.started_at = sqlite::int64(row, 6);
  r.completed_at = sqlite::optional_int64(row, 7);
  r.duration_ms = sqlite::optional_int64(row, 8);
  r.exit_code = sqlite::optional_int32(row, 9);
  r.output = utf8_text(row, 10);
  r.error = optional_utf8_text(row, 12);
  return r;
}

}  // namespace corvanta::persistence::testflow_store

#include "corvanta/log/log.h"
#include "corvanta/redaction/secret_values.h"
#include "corvanta/json/write.h"
#include "corvanta/persistence/orchestration_db.h"

#include <limits>

namespace corvanta::persistence::testflow_store {

namespace {

// flow_run_from_row reads these by position, so a new column belongs at the end, with its number
// added there. The text stops before FROM; get_run and list_runs each append their own rest.
constexpr const char* kRunColumns =
    "SELECT id, flow_path, flow_name, status, started_at, completed_at, duration_ms, summary_json, env_json, project_id";

// Turns any failure of a read into a query error. The OrchError clause stands ahead of the general
// one so that an error which already has its code, such as the limit check in list_runs, is not
// wrapped again.
template <class F>
auto reading(F&& f) {
  try {
    return f();
  } catch (const OrchError&) {
    throw;
  } catch (const std::exception& e) {
    throw error_from_sqlite(e);
  }
}

// The same pattern as reading, but with the error made for writes, so a caller can tell a failed
// change from a failed query. Statements that modify a table belong in here.
template <class F>
auto writing(F&& f) {
  try {
    return f();
  } catch (const OrchError&) {
    throw;
  } catch (const std::exception& e) {
    throw write_error_from_sqlite(e.what());
  }
}

// The map is ordered by name, so equal environments always give equal text: B=2 and A=1 are
// written as {"A":"1","B":"2"}. Quoting and escaping are left to write_string. env_or_empty reads
// the text back.
std::string env_json(const std::map<std::string, std::string>& env) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : env) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, k);
    out += ':';
    json::write_string(out, v);
  }
  out += '}';
  return out;
}

}  // namespace

// The store shares ownership of the database, which therefore lives at least as long as the store.
// The pointer must not be null: each method dereferences it without a check.
TestFlowStore::TestFlowStore(std::shared_ptr<const OrchestrationDb> db) : db_(std::move(db)) {}

// A plain insert that never overwrites an existing row. A run that is still going is stored with
// no completed_at and duration_ms, which become NULL; finish_run fills them in later.
void TestFlowStore::insert_run(const FlowRunRecord& run) const {
  PooledConnection conn = get_connection(*db_);
  writing([&] {
    SQLite::Statement q(*conn,
                        "INSERT INTO test_flow_runs (id, flow_path, flow_name, status, started_at, completed_at, "
                        "duration_ms, summary_json, env_json, project_id)\n"
                        "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    q.bind(1, run.id);
    q.bind(2, run.flow_path);
    q.bind(3, run.flow_name);
    q.bind(4, run.status);
    q.bind(5, static_cast<std::int64_t>(run.started_at));
    sqlite::bind_optional(q, 6, run.completed_at);
    sqlite::bind_optional(q, 7, run.duration_ms);
    q.bind(8, write_flow_run_summary(run.summary));
    q.bind(9, env_json(run.env));
    sqlite::bind_optional(q, 10, run.project_id);
    q.exec();
  });
  // Reached only after the insert went through, since writing throws on failure.
  log::logger("corvanta_core::persistence::testflow_store").debug("Inserted flow run {}", run.id);
}

// Sets the closing values of a run that insert_run has stored. The duration is taken as given, not
// worked out from started_at. Neither the old status nor the number of changed rows is looked at:
// a closed run is overwritten, and an unknown id changes nothing and raises no error.
void TestFlowStore::finish_run(std::string_view run_id, std::string_view status, std::int64_t completed_at,
                               std::int64_t duration_ms, const FlowRunSummary& summary) const {
  PooledConnection conn = get_connection(*db_);
  writing([&] {
    SQLite::Statement q(*conn,
                        "UPDATE test_flow_runs SET status = ?1, completed_at = ?2, duration_ms = ?3, summary_json = ?4 "
                        "WHERE id = ?5");
    q.bind(1, std::string(status));
    q.bind(2, static_cast<std::int64_t>(completed_at));
    q.bind(3, static_cast<std::int64_t>(duration_ms));
    q.bind(4, write_flow_run_summary(summary));
    q.bind(5, std::string(run_id));
    q.exec();
  });
}

// The run's id comes from the caller, and step_index decides the step's place when step_runs reads
// the steps back.
void TestFlowStore::insert_step_run(const StepRunRecord& step) const {
  PooledConnection conn = get_connection(*db_);
  writing([&] {
    SQLite::Statement q(*conn,
                        "INSERT INTO test_step_runs (id, flow_run_id, step_index, label, command, status, started_at, "
                        "completed_at, duration_ms, exit_code, output, results_json, error)\n"
                        "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    q.bind(1, step.id);
    q.bind(2, step.flow_run_id);
    q.bind(3, static_cast<std::int64_t>(step.step_index));
    q.bind(4, step.label);
    sqlite::bind_optional(q, 5, step.command);
    q.bind(6, step.status);
    q.bind(7, static_cast<std::int64_t>(step.started_at));
    sqlite::bind_optional(q, 8, step.completed_at);
    sqlite::bind_optional(q, 9, step.duration_ms);
    sqlite::bind_optional(q, 10, step.exit_code);
    // a step's output may print the environment: it is kept without the
    // process's secret values
    q.bind(11, redaction::redact_secret_values(step.output));
    // Redaction works on the finished JSON, which covers all texts inside the results in one pass.
    // What comes out still has to be valid JSON, or results_or_empty will read it as no results.
    q.bind(12, redaction::redact_secret_values(write_test_case_results(step.results)));
    if (step.error)
      q.bind(13, redaction::redact_secret_values(*step.error));
    else
      q.bind(13);
    q.exec();
  });
}

// An unknown id gives nullopt; a row that does not read throws as a query error.
std::optional<FlowRunRecord> TestFlowStore::get_run(std::string_view run_id) const {
  PooledConnection conn = get_connection(*db_);
  return reading([&]() -> std::optional<FlowRunRecord> {
    SQLite::Statement q(*conn, std::string(kRunColumns) + "\n             FROM test_flow_runs WHERE id = ?1");
    q.bind(1, std::string(run_id));
    if (!q.executeStep()) return std::nullopt;
    return flow_run_from_row(q);
  });
}

// Newest runs first. A row that does not read fails the whole call instead of being skipped. A
// limit of 0 gives an empty list.
std::vector<FlowRunRecord> TestFlowStore::list_runs(const std::optional<std::string>& project_id,
                                                    std::uint64_t limit) const {
  PooledConnection conn = get_connection(*db_);
  return reading([&] {
    // LIMIT is bound as a signed 64-bit number. Without this check 9223372036854775808 would turn
    // negative in the cast, and SQLite takes a negative LIMIT as no limit at all.
    if (limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw error_query_failed(fmt::format("limit {} is out of range", limit));
    }
    // Left empty at first because the SQL depends on the filter. The parameter numbers differ as
    // well: the limit is ?2 when a project is given and ?1 when not.
    std::optional<SQLite::Statement> q;
    if (project_id) {
      q.emplace(*conn, std::string(kRunColumns) +
                           "\n                 FROM test_flow_runs WHERE project_id = ?1 ORDER BY started_at DESC "
                           "LIMIT ?2");
      q->bind(1, *project_id);
      q->bind(2, static_cast<std::int64_t>(limit));
    } else {
      // Without a filter, runs whose project_id is NULL are included too; no project filter can
      // match those.
      q.emplace(*conn,
                std::string(kRunColumns) + "\n                 FROM test_flow_runs ORDER BY started_at DESC LIMIT ?1");
      q->bind(1, static_cast<std::int64_t>(limit));
    }
    std::vector<FlowRunRecord> out;
    while (q->executeStep()) out.push_back(flow_run_from_row(*q));
    return out;
  });
}

// Steps come in the order of step_index, whatever order they were stored in. An unknown run gives
// an empty list, the same as a run without steps.
std::vector<StepRunRecord> TestFlowStore::step_runs(std::string_view run_id) const {
  PooledConnection conn = get_connection(*db_);
  return reading([&] {
    SQLite::Statement q(*conn,
                        "SELECT id, flow_run_id, step_index, label, command, status, started_at, completed_at, "
                        "duration_ms, exit_code, output, results_json, error\n"
                        "                 FROM test_step_runs WHERE flow_run_id = ?1 ORDER BY step_index ASC");
    q.bind(1, std::string(run_id));
    std::vector<StepRunRecord> out;
    while (q.executeStep()) out.push_back(step_run_from_row(q));
    return out;
  });
}

// Closes every run still marked as running and returns how many there were. The query cannot tell
// an abandoned run from one in progress, so call it only while none is going.
std::size_t TestFlowStore::close_stale_runs(std::int64_t now) const {
  PooledConnection conn = get_connection(*db_);
  return writing([&] {
    // MAX keeps the duration from going negative when the clock was set back. With now at 8000, a
    // run started at 5000 gets 3000, and one started at 9000 gets 0 instead of -1000.
    SQLite::Statement q(*conn,
                        "UPDATE test_flow_runs SET status = 'cancelled', completed_at = ?1, "
                        "duration_ms = MAX(0, ?1 - started_at) WHERE status = 'running'");
    q.bind(1, static_cast<std::int64_t>(now));
    return static_cast<std::size_t>(q.exec());
  });
}

}  // namespace corvanta::persistence::testflow_store
