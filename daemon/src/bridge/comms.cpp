// The comms relay: each comms request is one call to the comms service
// (comms/comms.h); typing indicators are acknowledged without a call. The
// family's other requests (cloud sync, remote MCP servers, gateway usage)
// are answered in sync/sync.h.

#include "bridge/handlers.h"
#include "comms/comms.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/protocol/families.h"
#include "state/daemon_state.h"
#include "sync/sync.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;

protocol::WsResponse handle_comms(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::CommsTyping: return protocol::ok_response("Typing relayed");
    case RequestKind::CommsListChannels:
    case RequestKind::CommsCreateChannel:
    case RequestKind::CommsUpdateChannel:
    case RequestKind::CommsArchiveChannel:
    case RequestKind::CommsSendMessage:
    case RequestKind::CommsEditMessage:
    case RequestKind::CommsDeleteMessage:
    case RequestKind::CommsGetHistory:
    case RequestKind::CommsSearch:
    case RequestKind::CommsAddReaction:
    case RequestKind::CommsRemoveReaction:
    case RequestKind::CommsMarkRead:
    case RequestKind::CommsVoiceJoin:
    case RequestKind::CommsVoiceLeave:
    case RequestKind::CommsVoicePublish:
    case RequestKind::CommsVoicePublishScreen:
    case RequestKind::CommsConfigureWebhook:
    case RequestKind::CommsListWebhooks:
    case RequestKind::CommsGetUsage:
      // the gateway's token is asked for only when the request brings none
      return comms::answer_comms_request(state.comms.get(), request, [&]() -> std::optional<std::string> {
        if (state.gateway_client == nullptr) return std::nullopt;
        return state.gateway_client->get_auth_token();
      });
    default:
      // cloud sync, remote MCP servers and gateway usage
      return sync::handle_sync_request(request, state);
  }
}

}  // namespace corvanta::daemon::bridge
