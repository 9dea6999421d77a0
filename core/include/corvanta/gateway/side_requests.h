#pragma once
// The gateway's side requests (the credit balance, the title service, the
// model catalogue) awaited on the runtime: they wait on the network without
// holding a thread, so a gateway that does not answer holds no thread per
// chat message. Each ends within the limit given, and fails exactly as the
// blocking call of the same name in GatewayClient does (GatewayError, same
// texts); a stop on `stop` ends it with a Network error.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corvanta/gateway/gateway_client.h"

namespace corvanta::gateway {

// GET /v1/balance with the client's token.
boost::asio::awaitable<CreditBalance> get_credit_balance_async(std::shared_ptr<const GatewayClient> client,
                                                               std::chrono::milliseconds limit,
                                                               std::stop_token stop = {});
// An authenticated JSON POST to `path` (beginning with "/"), with the
// context header when one is given.
boost::asio::awaitable<json::Value> post_json_async(std::shared_ptr<const GatewayClient> client, std::string path,
                                                    json::Value body, std::optional<std::string> context,
                                                    std::chrono::milliseconds limit, std::stop_token stop = {});
// GET /v1/models, unauthenticated: the readable entries in the gateway's order.
boost::asio::awaitable<std::vector<GatewayModel>> fetch_models_async(std::shared_ptr<const GatewayClient> client,
                                                                     std::chrono::milliseconds limit,
                                                                     std::stop_token stop = {});

}  // namespace corvanta::gateway
