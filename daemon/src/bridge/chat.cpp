// Chat message handling: only the debug information of a message so far.

#include "bridge/handlers.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/families.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::WsResponse;

namespace {

// No component records provider calls, so only the message id is known; the
// call details are written as null, in the record's field order.
WsResponse message_debug_info(const protocol::WsRequest& request) {
  const auto* data = protocol::record_of<RequestKind::GetMessageDebugInfo>(request);
  if (data == nullptr) return mismatched_data(request.kind);
  json::Object info;
  info.push_back({"message_id", json::Value(data->message_id)});
  info.push_back({"request_json", json::Value()});
  info.push_back({"response_json", json::Value()});
  info.push_back({"provider", json::Value("unknown")});
  info.push_back({"model", json::Value("unknown")});
  info.push_back({"latency_ms", json::Value()});
  info.push_back({"input_tokens", json::Value()});
  info.push_back({"output_tokens", json::Value()});
  return WsResponse{{protocol::ResponseKind::MessageDebugInfo, json::Value(std::move(info))}};
}

}  // namespace

WsResponse handle_chat(const protocol::WsRequest& request, DaemonState&) {
  if (request.kind == RequestKind::GetMessageDebugInfo) return message_debug_info(request);
  return protocol::not_available_response(request.kind);
}

}  // namespace corvanta::daemon::bridge
