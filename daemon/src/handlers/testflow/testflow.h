#pragma once
// The test-flow requests: the flow files of a project, starting and stopping
// a run, the stored runs and step runs, and the flaky-test report. Each runs
// on the blocking pool (file walks, SQLite, the flow file read).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/test_flows.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::testflow {

protocol::WsResponse handle_list_flows(const DaemonState& state, const std::string& project_path);
protocol::WsResponse handle_run_test_flow(DaemonState& state, const protocol::RunTestFlowData& request);
protocol::WsResponse handle_stop_test_flow(DaemonState& state, const std::string& run_id);
protocol::WsResponse handle_get_flow_run(const DaemonState& state, const std::string& run_id);
protocol::WsResponse handle_list_flow_runs(const DaemonState& state, const std::optional<std::string>& project_id,
                                           std::uint64_t limit);
protocol::WsResponse handle_get_flow_step_runs(const DaemonState& state, const std::string& run_id);
protocol::WsResponse handle_get_flaky_tests(const DaemonState& state, const std::string& project_id);

// One listed flow file: its path, its stem and its path under the project.
protocol::FlowFileInfo flow_file_info(const std::filesystem::path& path, const std::filesystem::path& project_path);

}  // namespace corvanta::daemon::handlers::testflow
