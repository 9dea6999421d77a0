// Test flows: the flow files of a project, runs started and stopped, the
// stored runs and step runs, and the flaky-test report.

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/test_flows.h"
#include "handlers/testflow/testflow.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
namespace tf = handlers::testflow;

protocol::WsResponse handle_test_flows(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::ListFlows:
      return with<RequestKind::ListFlows>(request,
                                          [&](const auto& d) { return tf::handle_list_flows(state, d.project_path); });
    case RequestKind::RunTestFlow:
      return with<RequestKind::RunTestFlow>(request, [&](const auto& d) { return tf::handle_run_test_flow(state, d); });
    case RequestKind::StopTestFlow:
      return with<RequestKind::StopTestFlow>(request,
                                             [&](const auto& d) { return tf::handle_stop_test_flow(state, d.run_id); });
    case RequestKind::GetFlowRun:
      return with<RequestKind::GetFlowRun>(request,
                                           [&](const auto& d) { return tf::handle_get_flow_run(state, d.run_id); });
    case RequestKind::ListFlowRuns:
      return with<RequestKind::ListFlowRuns>(
          request, [&](const auto& d) { return tf::handle_list_flow_runs(state, d.project_id, d.limit); });
    case RequestKind::GetFlakyTests:
      return with<RequestKind::GetFlakyTests>(
          request, [&](const auto& d) { return tf::handle_get_flaky_tests(state, d.project_id); });
    case RequestKind::GetFlowStepRuns:
      return with<RequestKind::GetFlowStepRuns>(
          request, [&](const auto& d) { return tf::handle_get_flow_step_runs(state, d.run_id); });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
