#pragma once
// The gateway's exchanges cut in two, the request and the reading of its
// answer, so that the blocking calls of GatewayClient and the side requests
// awaited on the runtime send the same requests and read the answers alike.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/gateway/gateway_client.h"

namespace corvanta::gateway::detail {

// The bearer token a call is to use, else GatewayError::not_authenticated.
std::string require_token(const GatewayClient& client);
// A transport failure as the gateway's Network error.
GatewayError network_error(const http::Error& e);

http::Request balance_request(const GatewayClient& client, const std::string& token);
CreditBalance read_balance(const http::Response& r);

http::Request post_request(const GatewayClient& client, std::string_view path, const json::Value& body,
                           const std::string& token, std::optional<std::string_view> context);
json::Value read_post_answer(const http::Response& r);

http::Request models_request(const GatewayClient& client);
std::vector<GatewayModel> read_models(const http::Response& r);

}  // namespace corvanta::gateway::detail
