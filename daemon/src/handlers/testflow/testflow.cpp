// The test-flow handlers.

#include "handlers/testflow/testflow.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "corvanta/agent/own_folder/own_folder.h"
#include "corvanta/files/beneath.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/error.h"
#include "corvanta/persistence/testflow_store.h"
#include "corvanta/text/utf8.h"
#include "state/daemon_state.h"
#include "testflow_manager/testflow_manager.h"

namespace corvanta::daemon::handlers::testflow {

namespace fs = std::filesystem;
using persistence::testflow_store::FlowRunRecord;
using persistence::testflow_store::TestCaseStatus;
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::testflow"); }

protocol::FlowRunInfo run_info(const FlowRunRecord& r) {
  return protocol::FlowRunInfo{r.id,
                               r.flow_path,
                               r.flow_name,
                               r.status,
                               r.started_at,
                               r.completed_at,
                               r.duration_ms,
                               r.summary.total_steps,
                               r.summary.passed_steps,
                               r.summary.failed_steps,
                               r.summary.total_tests,
                               r.summary.passed_tests,
                               r.summary.failed_tests,
                               r.project_id};
}

std::string path_text(const fs::path& p) { return text::utf8_lossy(p.native()); }

WsResponse no_store(std::string_view what) {
  return protocol::error_response(500, fmt::format("{}: the orchestration database is not open", what), true);
}

}  // namespace

protocol::FlowFileInfo flow_file_info(const fs::path& path, const fs::path& project_path) {
  protocol::FlowFileInfo info;
  // the paths as their bytes: the answer writes them in the file-name form,
  // so that a flow whose name is not UTF-8 can be run by them
  info.path = path.native();
  info.name = path_text(path.stem());
  // the path without the project's leading components, when it has them all
  auto p = path.begin();
  auto q = project_path.begin();
  while (q != project_path.end() && p != path.end() && *p == *q) ++p, ++q;
  if (q == project_path.end() || (std::next(q) == project_path.end() && q->empty())) {
    fs::path rel;
    for (; p != path.end(); ++p) rel /= *p;
    info.relative_path = rel.native();
  } else {
    info.relative_path = info.path;
  }
  return info;
}

WsResponse handle_list_flows(const DaemonState&, const std::string& project_path) {
  const fs::path folder = fs::path(project_path) / ".corvanta" / "flows";
  std::vector<fs::path> found;
  // the project's own folder, opened beneath it with no link on the way: a
  // cloned repository may ship it as a link to a place elsewhere
  std::vector<files::BeneathEntry> entries;
  try {
    if (const auto flows = agent::own_folder::open(project_path, ".corvanta/flows"))
      entries = agent::own_folder::entries(*flows);
  } catch (const std::exception& e) {
    // a folder that is there and cannot be opened is no project without flows
    return protocol::error_response(500, fmt::format("Failed to list flows: {}", e.what()), true);
  }
  for (const files::BeneathEntry& entry : entries) {
    const fs::path p = folder / entry.name;
    const std::string ext = p.extension().string();
    if (ext == ".yml" || ext == ".yaml") found.push_back(p);
  }
  std::sort(found.begin(), found.end());
  protocol::FlowListData out;
  for (const fs::path& p : found) out.flows.push_back(flow_file_info(p, project_path));
  lg().info("Listed {} flow files in {}", out.flows.size(), project_path);
  return WsResponse{{ResponseKind::FlowList, std::move(out)}};
}

WsResponse handle_run_test_flow(DaemonState& state, const protocol::RunTestFlowData& request) {
  if (!state.testflow_manager)
    return protocol::error_response(400, "Failed to start flow: test flows are not available", false);
  const corvanta::testflow::EnvMap overrides = request.env_overrides.value_or(corvanta::testflow::EnvMap{});
  auto started = state.testflow_manager->start_flow_run(request.flow_path, request.project_id, overrides);
  if (auto* error = std::get_if<std::string>(&started)) {
    lg().warn("Failed to start flow: {}", *error);
    return protocol::error_response(400, fmt::format("Failed to start flow: {}", *error), false);
  }
  const auto& run = std::get<testflow_manager::StartedRun>(started);
  lg().info("Started flow run {} ({})", run.run_id, run.flow_name);
  return WsResponse{
      {ResponseKind::FlowRunStarted, protocol::FlowRunStartedData{run.run_id, run.flow_name, run.step_count}}};
}

WsResponse handle_stop_test_flow(DaemonState& state, const std::string& run_id) {
  if (!state.testflow_manager || !state.testflow_manager->stop_flow_run(run_id)) {
    return protocol::error_response(404, fmt::format("Flow run not found or already completed: {}", run_id), false);
  }
  return WsResponse{{ResponseKind::FlowRunStopped, protocol::FlowRunIdData{run_id}}};
}

WsResponse handle_get_flow_run(const DaemonState& state, const std::string& run_id) {
  if (!state.testflow_store) return no_store("Failed to get flow run");
  try {
    auto run = state.testflow_store->get_run(run_id);
    if (!run) return protocol::error_response(404, fmt::format("Flow run not found: {}", run_id), false);
    return WsResponse{{ResponseKind::FlowRun, protocol::FlowRunData{run_info(*run)}}};
  } catch (const persistence::OrchError& e) {
    return protocol::error_response(500, fmt::format("Failed to get flow run: {}", e.what()), true);
  }
}

WsResponse handle_list_flow_runs(const DaemonState& state, const std::optional<std::string>& project_id,
                                 std::uint64_t limit) {
  if (!state.testflow_store) return no_store("Failed to list flow runs");
  try {
    protocol::FlowRunListData out;
    for (const auto& r : state.testflow_store->list_runs(project_id, limit)) out.runs.push_back(run_info(r));
    return WsResponse{{ResponseKind::FlowRunList, std::move(out)}};
  } catch (const persistence::OrchError& e) {
    return protocol::error_response(500, fmt::format("Failed to list flow runs: {}", e.what()), true);
  }
}

WsResponse handle_get_flow_step_runs(const DaemonState& state, const std::string& run_id) {
  if (!state.testflow_store) return no_store("Failed to get step runs");
  try {
    protocol::FlowStepRunListData out;
    out.run_id = run_id;
    for (const auto& s : state.testflow_store->step_runs(run_id)) {
      std::uint32_t passed = 0;
      std::uint32_t failed = 0;
      for (const auto& c : s.results) {
        passed += c.status == TestCaseStatus::Passed;
        failed += c.status == TestCaseStatus::Failed;
      }
      out.steps.push_back(protocol::StepRunInfo{s.id, s.step_index, s.label, s.status, s.duration_ms, s.exit_code,
                                                s.error, static_cast<std::uint32_t>(s.results.size()), passed, failed});
    }
    return WsResponse{{ResponseKind::FlowStepRunList, std::move(out)}};
  } catch (const persistence::OrchError& e) {
    return protocol::error_response(500, fmt::format("Failed to get step runs: {}", e.what()), true);
  }
}

WsResponse handle_get_flaky_tests(const DaemonState& state, const std::string&) {
  protocol::FlakyTestListData out;
  if (state.testflow_manager) {
    for (auto& t : state.testflow_manager->flaky_tests()) {
      out.tests.push_back(protocol::FlakyTestInfo{std::move(t.test_name), std::move(t.suite), t.pass_rate, t.run_count,
                                                  std::move(t.severity)});
    }
  }
  return WsResponse{{ResponseKind::FlakyTestList, std::move(out)}};
}

}  // namespace corvanta::daemon::handlers::testflow
