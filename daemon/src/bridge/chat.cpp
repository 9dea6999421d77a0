// Chat message handling: only the debug information of a message so far.

#include "bridge/handlers.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/families.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::WsResponse;

namespace {

// No component records provider calls, so only the message id is known; the
// session is not looked at and the call details are absent.
WsResponse message_debug_info(const protocol::WsRequest& request) {
  const auto* data = protocol::record_of<RequestKind::GetMessageDebugInfo>(request);
  if (data == nullptr) return mismatched_data(request.kind);
  protocol::MessageDebugInfoData info;
  info.message_id = data->message_id;
  info.provider = "unknown";
  info.model = "unknown";
  return WsResponse{{protocol::ResponseKind::MessageDebugInfo, std::move(info)}};
}

// A client that signs in hands its token with the message: it is kept for
// every later gateway call, whatever the message's answer (an empty one
// clears the stored token).
void store_clerk_jwt(const protocol::WsRequest& request, DaemonState& state) {
  const auto* data = request.get_if<json::Value>();
  if (data == nullptr || state.gateway_client == nullptr) return;
  const json::Value* jwt = data->find_last("clerk_jwt");
  if (jwt == nullptr || !jwt->is_string()) return;
  log::logger("corvanta_daemon::bridge")
      .info("SendChatMessage: clerk_jwt provided (len={}), storing", jwt->as_string().size());
  state.gateway_client->set_auth_token(jwt->as_string());
}

}  // namespace

WsResponse handle_chat(const protocol::WsRequest& request, DaemonState& state) {
  if (request.kind == RequestKind::GetMessageDebugInfo) return message_debug_info(request);
  if (request.kind == RequestKind::SendChatMessage) store_clerk_jwt(request, state);
  return protocol::not_available_response(request.kind);
}

}  // namespace corvanta::daemon::bridge
