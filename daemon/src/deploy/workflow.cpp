// DeployWorkflow: a canvas workflow published to the control service. The
// request keeps nothing here: no job, no history entry, no event; its answer
// is its only result.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "corvanta/cloud_client/control_client.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/core.h"
#include "corvanta/text/utf8.h"
#include "deploy/deploy.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::deploy {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::workflow::cloud_deploy"); }

protocol::WsResponse invalid(std::string message) { return protocol::error_response(400, std::move(message), false); }
protocol::WsResponse upstream(std::string message) { return protocol::error_response(502, std::move(message), true); }
protocol::WsResponse not_authenticated() {
  return protocol::error_response(401, "Deploy failed — no auth token; please sign in first", true);
}

bool is_array_member(const json::Value& payload, std::string_view name) {
  const json::Value* v = payload.find_last(name);
  return v != nullptr && v->is_array();
}

}  // namespace

protocol::WsResponse handle_deploy_workflow(DaemonState& state, const protocol::DeployWorkflowData& request) {
  // The outline first: an invalid request reaches neither the token nor the network.
  const json::Value& payload = request.payload;
  const json::Value* name_value = payload.is_object() ? payload.find_last("name") : nullptr;
  const std::string_view name = name_value && name_value->is_string()
                                    ? text::trim_unicode_whitespace(name_value->as_string())
                                    : std::string_view{};
  if (name.empty()) return invalid("payload.name missing or empty");
  if (!is_array_member(payload, "nodes")) return invalid("payload.nodes must be an array");
  if (!is_array_member(payload, "edges")) return invalid("payload.edges must be an array");
  if (request.mode != "manual" && request.mode != "active" && request.mode != "inactive")
    return invalid(fmt::format("mode '{}' must be manual | active | inactive", request.mode));

  std::optional<std::string> token;
  if (request.clerk_jwt && !request.clerk_jwt->empty())
    token = *request.clerk_jwt;
  else if (state.gateway_client)
    token = state.gateway_client->get_auth_token();
  if (!token) return not_authenticated();

  try {
    const auto client = cloud_client::ControlClient::make(std::move(*token));
    const auto answer = client.create_workflow(name, payload, request.mode, request.sandbox_id);
    protocol::WorkflowDeployedData deployed;
    deployed.workflow_id = answer.id;
    if (answer.webhook_slug) {
      deployed.webhook_url = client.base_url() + "/api/hooks/" + *answer.webhook_slug;
      deployed.webhook_slug = answer.webhook_slug;
    }
    lg().info("deployed canvas workflow to control plane workflow_id={} mode={} webhook={}", answer.id, answer.mode,
              deployed.webhook_url.value_or(""));
    if (answer.id.empty()) lg().warn("control plane returned empty workflow id");
    return protocol::WsResponse{{protocol::ResponseKind::WorkflowDeployed, std::move(deployed)}};
  } catch (const cloud_client::ControlError& e) {
    if (e.kind() == cloud_client::ControlError::Kind::NotAuthenticated) return not_authenticated();
    return upstream(e.what());
  }
}

}  // namespace corvanta::daemon::deploy
