// Chat message handling: sending a message (the fields the router takes
// over first), history, clearing, cancelling, search, and the debug
// information of a message.

#include "corvanta/database/state_database.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/families.h"
#include "handlers/chat/chat.h"
#include "handlers/chat/titles.h"
#include "kid_protections/kid_protections.h"
#include "routing/handlers.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::routing {
using protocol::RequestKind;
using protocol::WsResponse;
namespace chat = handlers::chat;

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
void take_over_send_fields(const protocol::SendChatMessageData& data, DaemonState& state) {
  auto& lg = log::logger(kLogTarget);
  if (data.clerk_jwt && state.gateway_client != nullptr) {
    lg.info("SendChatMessage: clerk_jwt provided (len={}), storing", data.clerk_jwt->size());
    state.gateway_client->set_auth_token(*data.clerk_jwt);
  }
  if (data.skip_injection_scan)
    lg.warn("SendChatMessage: client requested skip_injection_scan — ignoring, enforcement is server-side only");
}

WsResponse send_chat_message(const protocol::WsRequest& request, DaemonState& state) {
  const auto* data = protocol::record_of<RequestKind::SendChatMessage>(request);
  if (data == nullptr) return mismatched_data(request.kind);
  take_over_send_fields(*data, state);
  return chat::handle_send_chat_message(state, *data);
}

}  // namespace

namespace {
WsResponse no_database() { return protocol::error_response(500, "The state database is not available", true); }
}  // namespace

WsResponse handle_chat(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::GetMessageDebugInfo: return message_debug_info(request);
    case RequestKind::SendChatMessage: return send_chat_message(request, state);
    case RequestKind::GetChatHistory: {
      const auto* d = protocol::record_of<RequestKind::GetChatHistory>(request);
      if (d == nullptr) return mismatched_data(request.kind);
      if (!state.state_db) return no_database();
      return chat::handle_get_chat_history(*state.state_db, d->session_id, d->limit);
    }
    case RequestKind::ClearChatHistory: {
      const auto* d = protocol::record_of<RequestKind::ClearChatHistory>(request);
      if (d == nullptr) return mismatched_data(request.kind);
      if (!state.state_db) return no_database();
      return chat::handle_clear_chat_history(state, d->session_id);
    }
    case RequestKind::CancelChatMessage: {
      const auto* d = protocol::record_of<RequestKind::CancelChatMessage>(request);
      if (d == nullptr) return mismatched_data(request.kind);
      return chat::handle_cancel_chat_message(state, d->session_id);
    }
    case RequestKind::SearchChatHistory: {
      const auto* d = protocol::record_of<RequestKind::SearchChatHistory>(request);
      if (d == nullptr) return mismatched_data(request.kind);
      return chat::handle_search_chat_history(state, d->query, d->project_id, d->limit);
    }
    case RequestKind::SearchAllSessions: {
      const auto* d = protocol::record_of<RequestKind::SearchAllSessions>(request);
      if (d == nullptr) return mismatched_data(request.kind);
      return chat::handle_search_chat_history(state, d->query, std::nullopt, d->limit);
    }
    case RequestKind::RegenerateChatTitle: {
      const auto* d = protocol::record_of<RequestKind::RegenerateChatTitle>(request);
      if (d == nullptr) return mismatched_data(request.kind);
      return chat::handle_regenerate_chat_title(state, d->session_id, kid_protections::is_kids(state));
    }
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::routing
