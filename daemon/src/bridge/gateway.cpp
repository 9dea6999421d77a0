// The model gateway's requests: the user's token, Live AI sessions and
// images. Live and image handlers wait on the gateway for up to two minutes;
// they run on the blocking pool like every handler.

#include <fmt/format.h>

#include "bridge/handlers.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/gateway.h"
#include "gateway_requests/image.h"
#include "gateway_requests/live.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::WsResponse;

namespace {

// Replacing the token needs a usable one first: a client that has not
// signed in cannot plant one.
WsResponse set_gateway_token(const protocol::TokenData& data, corvanta::gateway::GatewayClient& client) {
  if (!client.has_auth_token()) {
    return protocol::error_response(401, "Must authenticate before setting gateway token", false);
  }
  client.set_auth_token(data.token);
  return protocol::ok_response("Gateway token set");
}

}  // namespace

WsResponse handle_gateway(const protocol::WsRequest& request, DaemonState& state) {
  corvanta::gateway::GatewayClient* client = state.gateway_client.get();
  if (client == nullptr) return protocol::not_available_response(request.kind);
  switch (request.kind) {
    case RequestKind::SetGatewayToken:
      return with<RequestKind::SetGatewayToken>(
          request, [&](const protocol::TokenData& d) { return set_gateway_token(d, *client); });
    case RequestKind::GetLiveToken:
      return with<RequestKind::GetLiveToken>(request, [&](const protocol::GetLiveTokenData& d) {
        // kept for every later gateway call, whatever the answer
        if (d.clerk_jwt) client->set_auth_token(*d.clerk_jwt);
        return gateway_requests::handle_get_live_token(*client, d.project_id, d.persona.value_or(""),
                                                       d.enable_vision.value_or(false), d.clerk_jwt);
      });
    case RequestKind::EndLiveSession:
      return with<RequestKind::EndLiveSession>(request, [&](const protocol::EndLiveSessionData& d) {
        return gateway_requests::handle_end_live_session(*client, d.session_id, d.duration_seconds);
      });
    case RequestKind::CheckLiveBalance: return gateway_requests::handle_check_live_balance(*client);
    case RequestKind::GenerateImage:
      return with<RequestKind::GenerateImage>(request, [&](const protocol::GenerateImageData& d) {
        return gateway_requests::handle_generate_image(*client, d);
      });
    case RequestKind::ListImageModels: return gateway_requests::handle_list_image_models(*client);
    case RequestKind::ListImageGenerations:
      return with<RequestKind::ListImageGenerations>(request, [&](const protocol::ProjectIdLimitData& d) {
        return gateway_requests::handle_list_image_generations(*client, d);
      });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
