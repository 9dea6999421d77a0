// Model comparison: a request is handed a fresh comparison id with an empty
// result list. No model is run and no event follows; the listed models are
// read and left unused.

#include "bridge/handlers.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/model_comparison.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::WsResponse;

WsResponse handle_model_comparison(const protocol::WsRequest& request, DaemonState&) {
  switch (request.kind) {
    case RequestKind::CompareModels:
      return with<RequestKind::CompareModels>(request, [](const auto&) {
        return protocol::data_response(json::Value(
            json::Object{{"comparison_id", json::Value(crypto::new_uuid())}, {"results", json::Value(json::Array{})}}));
      });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
