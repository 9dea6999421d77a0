// Chat message handling: the fields of a sent message that the router takes
// over, and the debug information of a message.

#include "bridge/handlers.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/families.h"
#include "handlers/chat/titles.h"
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
// clears the stored token). A request to skip the injection scan is only
// noted: screening is the daemon's decision, never the client's.
void take_over_send_fields(const protocol::WsRequest& request, DaemonState& state) {
  const auto* data = protocol::record_of<RequestKind::SendChatMessage>(request);
  if (data == nullptr) return;
  auto& lg = log::logger("corvanta_daemon::bridge");
  if (data->clerk_jwt && state.gateway_client != nullptr) {
    lg.info("SendChatMessage: clerk_jwt provided (len={}), storing", data->clerk_jwt->size());
    state.gateway_client->set_auth_token(*data->clerk_jwt);
  }
  if (data->skip_injection_scan)
    lg.warn("SendChatMessage: client requested skip_injection_scan — ignoring, enforcement is server-side only");
}

}  // namespace

WsResponse handle_chat(const protocol::WsRequest& request, DaemonState& state) {
  if (request.kind == RequestKind::GetMessageDebugInfo) return message_debug_info(request);
  if (request.kind == RequestKind::RegenerateChatTitle) {
    const auto* data = protocol::record_of<RequestKind::RegenerateChatTitle>(request);
    if (data == nullptr) return mismatched_data(request.kind);
    return handlers::chat::handle_regenerate_chat_title(state, data->session_id, false);
  }
  if (request.kind == RequestKind::SendChatMessage) take_over_send_fields(request, state);
  return protocol::not_available_response(request.kind);
}

}  // namespace corvanta::daemon::bridge
