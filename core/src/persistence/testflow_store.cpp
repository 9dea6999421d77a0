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

std::optional<std::string> optional_utf8_text(const SQLite::Statement& row, int index) {
  if (row.getColumn(index).isNull()) return std::nullopt;
  return utf8_text(row, index);
}

std::optional<std::int64_t> optional_int64(const SQLite::Statement& row, int index) {
  if (row.getColumn(index).isNull()) return std::nullopt;
  return sqlite::int64(row, index);
}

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

bool read_env(const json::Value& v, std::map<std::string, std::string>& out, json::fields::Failure& err) {
  if (!v.is_object()) return json::fields::fail_at(v, err, json::fields::invalid_type(v, "a map"));
  out.clear();
  for (const auto& m : v.as_object()) {
    if (!m.value.is_string()) return json::fields::fail_at(m.value, err, json::fields::invalid_type(m.value, "a string"));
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

FlowRunSummary summary_or_zero(std::string_view summary_json) {
  auto r = json::read_document(summary_json,
                               [](const json::Value& v) { return json::fields::read_or_throw(v, &read_flow_run_summary); });
  return r.ok() ? r.value() : FlowRunSummary{};
}

std::map<std::string, std::string> env_or_empty(std::string_view env_json) {
  auto r = json::read_document(env_json, [](const json::Value& v) { return json::fields::read_or_throw(v, &read_env); });
  return r.ok() ? std::move(r.value()) : std::map<std::string, std::string>{};
}

std::vector<TestCaseResult> results_or_empty(std::string_view results_json) {
  auto r = json::read_document(results_json,
                               [](const json::Value& v) { return json::fields::read_or_throw(v, &read_results); });
  return r.ok() ? std::move(r.value()) : std::vector<TestCaseResult>{};
}

std::string write_test_case_results(const std::vector<TestCaseResult>& results) {
  std::string out = "[";
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i != 0) out += ',';
    write_test_case_result_object(out, results[i]);
  }
  out += ']';
  return out;
}

FlowRunRecord flow_run_from_row(const SQLite::Statement& row) {
  FlowRunRecord r;
  r.summary = summary_or_zero(utf8_text(row, 7));
  r.env = env_or_empty(utf8_text(row, 8));
  r.id = utf8_text(row, 0);
  r.flow_path = utf8_text(row, 1);
  r.flow_name = utf8_text(row, 2);
  r.status = utf8_text(row, 3);
  r.started_at = sqlite::int64(row, 4);
  r.completed_at = optional_int64(row, 5);
  r.duration_ms = optional_int64(row, 6);
  r.project_id = optional_utf8_text(row, 9);
  return r;
}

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
  r.completed_at = optional_int64(row, 7);
  r.duration_ms = optional_int64(row, 8);
  r.exit_code = sqlite::optional_int32(row, 9);
  r.output = utf8_text(row, 10);
  r.error = optional_utf8_text(row, 12);
  return r;
}

}  // namespace corvanta::persistence::testflow_store
