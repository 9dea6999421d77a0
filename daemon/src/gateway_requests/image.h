#pragma once
// Image generation through the gateway and the gateway's image lists. Each
// handler makes at most one gateway exchange, blocking its thread (the
// blocking pool) until it ends; the images and lists pass through untouched.

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/gateway.h"

namespace corvanta::gateway {
class GatewayClient;
}

namespace corvanta::daemon::gateway_requests {

// ImageGenerated, or ImageGenerationFailed with the error's text.
protocol::WsResponse handle_generate_image(const corvanta::gateway::GatewayClient& client,
                                           const protocol::GenerateImageData& request);
// ImageModelList, or Error 502 (recoverable).
protocol::WsResponse handle_list_image_models(const corvanta::gateway::GatewayClient& client);
// ImageGenerationList, or Error 502 (recoverable).
protocol::WsResponse handle_list_image_generations(const corvanta::gateway::GatewayClient& client,
                                                   const protocol::ProjectIdLimitData& request);

}  // namespace corvanta::daemon::gateway_requests
