// Deployment: the six deploy requests and DeployWorkflow go to deploy/.

#include "bridge/handlers.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/deploy.h"
#include "corvanta/protocol/families.h"
#include "deploy/deploy.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;

protocol::WsResponse handle_deploy(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::DeployProject:
      return with<RequestKind::DeployProject>(request,
                                              [&](const auto& d) { return deploy::handle_deploy_project(state, d); });
    case RequestKind::ValidateDeployToken:
      return with<RequestKind::ValidateDeployToken>(
          request, [&](const auto& d) { return deploy::handle_validate_deploy_token(state, d); });
    case RequestKind::GetDeployStatus:
      return with<RequestKind::GetDeployStatus>(
          request, [&](const auto& d) { return deploy::handle_get_deploy_status(state, d.deploy_id); });
    case RequestKind::GetDeployLogs:
      return with<RequestKind::GetDeployLogs>(
          request, [&](const auto& d) { return deploy::handle_get_deploy_logs(state, d.deploy_id); });
    case RequestKind::ListDeployHistory:
      return with<RequestKind::ListDeployHistory>(
          request, [&](const auto& d) { return deploy::handle_list_deploy_history(state, d); });
    case RequestKind::CancelDeploy:
      return with<RequestKind::CancelDeploy>(
          request, [&](const auto& d) { return deploy::handle_cancel_deploy(state, d.deploy_id); });
    case RequestKind::DeployWorkflow:
      return with<RequestKind::DeployWorkflow>(request,
                                               [&](const auto& d) { return deploy::handle_deploy_workflow(state, d); });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
