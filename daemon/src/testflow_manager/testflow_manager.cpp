// Test-flow runs: start, progress into events and rows, the end, indexing.

#include "testflow_manager/testflow_manager.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "corvanta/crypto/crypto.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/error.h"
#include "corvanta/persistence/testflow_store.h"
#include "corvanta/process/command.h"
#include "corvanta/protocol/test_flows.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/testflow/flow_parser.h"
#include "events/event_bus.h"
#include "search/engine.h"

namespace corvanta::daemon::testflow_manager {

namespace asio = boost::asio;
namespace fe = testflow::flow_engine;
using persistence::testflow_store::FlowRunRecord;
using persistence::testflow_store::FlowRunSummary;
using persistence::testflow_store::StepRunRecord;
using persistence::testflow_store::TestCaseResult;
using persistence::testflow_store::TestCaseStatus;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::testflow_manager"); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What one run's callback holds: its own handles, never the manager.
struct CallbackContext {
  std::string flow_name;
  std::shared_ptr<events::EventBus> events;
  std::shared_ptr<const TestFlowStore> store;
  std::shared_ptr<const search::SearchEngine> search;
  std::shared_ptr<RunTables> tables;
};

void publish(const CallbackContext& ctx, protocol::EventKind kind, protocol::VariantData data) {
  if (ctx.events) ctx.events->publish(protocol::WsEvent{{kind, std::move(data)}});
}

// Store work goes to the blocking pool; a failure only warns, and the run
// goes on.
template <class F>
asio::awaitable<void> store_call(F write, std::string_view what) {
  auto job = [write = std::move(write), what = std::string(what)]() {
    try {
      write();
    } catch (const persistence::OrchError& e) {
      lg().warn("{}: {}", what, e.what());
    } catch (const std::exception& e) {
      lg().warn("{}: {}", what, e.what());
    }
  };
  auto done = runtime::spawn_blocking(std::move(job));
  co_await std::move(done);
}

void index_flow_run(const std::string& run_id, const std::string& flow_name, const std::string& summary_text,
                    const std::shared_ptr<const search::SearchEngine>& engine) {
  search::SearchDocument d;
  d.id = fmt::format("testflow:{}", run_id);
  d.category = search::SearchCategory::test_result;
  d.title = flow_name;
  d.body = summary_text;
  d.entity_id = run_id;
  d.screen = "testflow";
  d.metadata_json = "{}";
  d.timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  engine->index_document(d);
}

asio::awaitable<void> record_flow_progress(std::shared_ptr<const CallbackContext> ctx, fe::FlowEvent event) {
  using protocol::EventKind;
  if (auto* e = std::get_if<fe::FlowStarted>(&event)) {
    publish(*ctx, EventKind::TestFlowStarted,
            protocol::TestFlowStartedData{e->run_id, e->flow_name, e->step_count, e->timestamp_ms});
  } else if (auto* s = std::get_if<fe::StepStarted>(&event)) {
    publish(*ctx, EventKind::TestStepStarted,
            protocol::TestStepStartedData{s->run_id, s->step_index, s->label, s->timestamp_ms});
  } else if (auto* o = std::get_if<fe::Output>(&event)) {
    publish(*ctx, EventKind::TestFlowOutput,
            protocol::TestFlowOutputData{o->run_id, o->step_index, std::move(o->line), o->is_stderr, o->timestamp_ms});
  } else if (auto* c = std::get_if<fe::StepCompleted>(&event)) {
    std::uint32_t passed = 0;
    std::uint32_t failed = 0;
    for (const auto& t : c->test_cases) {
      passed += t.status == TestCaseStatus::Passed;
      failed += t.status == TestCaseStatus::Failed;
    }
    record_outcomes(*ctx->tables, c->test_cases);
    StepRunRecord row;
    row.id = crypto::new_uuid();
    row.flow_run_id = c->run_id;
    row.step_index = static_cast<std::int64_t>(c->step_index);
    row.label = c->label;
    row.status = std::string(fe::status_word(c->status));
    row.completed_at = now_ms();
    row.started_at = *row.completed_at - static_cast<std::int64_t>(c->duration_ms);
    row.duration_ms = static_cast<std::int64_t>(c->duration_ms);
    row.exit_code = c->exit_code;
    row.results = std::move(c->test_cases);
    row.error = c->error;
    auto storing = store_call([store = ctx->store, row = std::move(row)] { store->insert_step_run(row); },
                              "Failed to persist step run");
    co_await std::move(storing);
    // after the row: a client told of the step finds it stored
    publish(*ctx, EventKind::TestStepCompleted,
            protocol::TestStepCompletedData{c->run_id, c->step_index, c->label, std::string(fe::status_word(c->status)),
                                            c->duration_ms, c->exit_code, passed, failed, c->error});
  } else if (auto* f = std::get_if<fe::FlowCompleted>(&event)) {
    const std::string status(fe::status_word(f->status));
    if (ctx->search) {
      // the search engine's calls block; nobody waits for the index
      runtime::blocking_pool().submit([run_id = f->run_id, name = ctx->flow_name,
                                       text = format_run_summary(status, f->summary, f->duration_ms),
                                       engine = ctx->search] { index_flow_run(run_id, name, text, engine); });
    }
    const std::int64_t completed_at = now_ms();
    auto storing = store_call(
        [store = ctx->store, run_id = f->run_id, status, completed_at, duration = f->duration_ms, summary = f->summary] {
          store->finish_run(run_id, status, completed_at, static_cast<std::int64_t>(duration), summary);
        },
        "Failed to update flow run status");
    co_await std::move(storing);
    {
      std::lock_guard lock(ctx->tables->mutex);
      ctx->tables->runs.erase(f->run_id);
    }
    // last: a client told the run ended finds its final row, and a stop of
    // it is answered as for any finished run
    publish(*ctx, EventKind::TestFlowCompleted,
            protocol::TestFlowCompletedData{f->run_id, status, f->duration_ms, f->summary.total_tests,
                                            f->summary.passed_tests, f->summary.failed_tests});
  }
}

}  // namespace

std::string format_run_summary(std::string_view status, const FlowRunSummary& summary, std::uint64_t duration_ms) {
  return fmt::format("{} \u2014 {} total, {} passed, {} failed ({}ms)", status, summary.total_tests,
                     summary.passed_tests, summary.failed_tests, duration_ms);
}

std::optional<std::string> validate_flow(const testflow::FlowDefinition& flow) {
  if (flow.name.empty()) return "Flow name cannot be empty";
  if (flow.steps.empty()) return fmt::format("Flow '{}' must have at least one step", flow.name);
  for (std::size_t i = 0; i < flow.steps.size(); ++i) {
    const auto& step = flow.steps[i];
    if (const auto* r = std::get_if<testflow::RunStep>(&step)) {
      if (r->label.empty()) return fmt::format("Step {} label cannot be empty", i);
      if (r->run.empty()) return fmt::format("Step '{}' (index {}) run command cannot be empty", r->label, i);
    } else if (const auto* f = std::get_if<testflow::RunFlowStep>(&step)) {
      if (f->label.empty()) return fmt::format("RunFlow step {} label cannot be empty", i);
      if (f->run_flow.empty())
        return fmt::format("RunFlow step '{}' (index {}) run_flow path cannot be empty", f->label, i);
    } else {
      const auto& a = std::get<testflow::AiAssertStep>(step);
      if (a.label.empty()) return fmt::format("AssertWithAI step {} label cannot be empty", i);
      if (a.assert_with_ai.empty())
        return fmt::format("AssertWithAI step '{}' (index {}) prompt cannot be empty", a.label, i);
    }
  }
  return std::nullopt;
}

std::map<std::string, std::string> stored_overrides(const testflow::EnvMap& env_overrides) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : env_overrides) out[name] = process::is_secret_name(name) ? "[redacted]" : value;
  return out;
}

void record_outcomes(RunTables& tables, const std::vector<TestCaseResult>& cases) {
  std::lock_guard lock(tables.mutex);
  for (const auto& c : cases) {
    // only a test that ran to its end is a run of it: libtest's "started"
    // line before each result reads as a pending case, and an ignored or
    // skipped test did not run at all
    if (c.status != TestCaseStatus::Passed && c.status != TestCaseStatus::Failed) continue;
    const std::string key = c.suite ? fmt::format("{}::{}", *c.suite, c.name) : c.name;
    auto& list = tables.history[key];
    list.push_back(TestOutcome{c.name, c.suite, c.status == TestCaseStatus::Passed});
    if (list.size() > tables.history_limit) list.erase(list.begin(), list.end() - tables.history_limit);
  }
}

std::vector<FlakyTest> flaky_report(const std::unordered_map<std::string, std::vector<TestOutcome>>& history) {
  std::vector<FlakyTest> out;
  for (const auto& [key, outcomes] : history) {
    const std::size_t n = outcomes.size();
    if (n < 5) continue;
    const auto passed = static_cast<std::size_t>(
        std::count_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.passed; }));
    const double rate = static_cast<double>(passed) / static_cast<double>(n);
    if (passed == 0 || passed == n) continue;
    FlakyTest t;
    t.test_name = outcomes.back().test_name;
    t.suite = outcomes.back().suite;
    t.pass_rate = rate;
    t.run_count = static_cast<std::uint32_t>(n);
    t.severity = rate < 0.5 ? "high" : rate < 0.8 ? "medium" : "low";
    out.push_back(std::move(t));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pass_rate < b.pass_rate; });
  return out;
}

TestFlowManager::TestFlowManager(ManagerParts parts)
    : parts_(std::move(parts)), tables_(std::make_shared<RunTables>()) {}

std::variant<StartedRun, std::string> TestFlowManager::start_flow_run(const std::string& flow_path,
                                                                      const std::optional<std::string>& project_id,
                                                                      const testflow::EnvMap& env_overrides) {
  // the daemon's working folder means nothing to the client that sent the path
  if (!std::filesystem::path(flow_path).is_absolute()) return std::string("flow path must be absolute");
  testflow::FlowDefinition flow;
  try {
    flow = testflow::flow_parser::parse_flow_file(flow_path);
    if (auto problem = validate_flow(flow)) throw persistence::error_internal(*problem);
  } catch (const persistence::OrchError& e) {
    return fmt::format("Failed to parse flow: {}", e.what());
  }
  if (parts_.runtime == nullptr) return std::string("the daemon's runtime is not running");

  const std::string run_id = crypto::new_uuid();
  const runtime::CancellationToken cancel = parts_.shutdown.child();
  FlowRunRecord row;
  row.id = run_id;
  row.flow_path = flow_path;
  row.flow_name = flow.name;
  row.status = "running";
  row.started_at = now_ms();
  row.summary = FlowRunSummary{};
  row.env = stored_overrides(env_overrides);
  row.project_id = project_id;
  // stored before the engine starts, so every later write finds its row
  try {
    if (!parts_.store) throw persistence::error_internal("no test-flow store");
    parts_.store->insert_run(row);
  } catch (const std::exception& e) {
    lg().warn("Failed to persist flow run: {}", e.what());
  }
  {
    std::lock_guard lock(tables_->mutex);
    tables_->runs.insert_or_assign(run_id, ActiveFlowRun{flow.name, cancel, row.started_at});
  }
  auto ctx = std::make_shared<const CallbackContext>(
      CallbackContext{flow.name, parts_.events, parts_.store, parts_.search, tables_});
  const StartedRun started{run_id, flow.name, flow.steps.size()};
  auto callback = [ctx](fe::FlowEvent e) { return record_flow_progress(ctx, std::move(e)); };
  asio::co_spawn(*parts_.runtime,
                 fe::run_flow(std::move(flow), run_id, env_overrides, cancel, std::move(callback), parts_.engine),
                 asio::detached);
  lg().info("Started flow run {} for flow '{}'", run_id, started.flow_name);
  return started;
}

bool TestFlowManager::stop_flow_run(const std::string& run_id) {
  std::lock_guard lock(tables_->mutex);
  auto it = tables_->runs.find(run_id);
  if (it == tables_->runs.end()) return false;
  it->second.cancel.cancel();
  lg().info("Cancelled flow run {}", run_id);
  return true;
}

bool TestFlowManager::is_running(const std::string& run_id) const {
  std::lock_guard lock(tables_->mutex);
  return tables_->runs.contains(run_id);
}

std::vector<FlakyTest> TestFlowManager::flaky_tests() const {
  std::lock_guard lock(tables_->mutex);
  return flaky_report(tables_->history);
}

}  // namespace corvanta::daemon::testflow_manager
