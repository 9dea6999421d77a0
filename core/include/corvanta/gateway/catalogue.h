#pragma once
// The catalogue mutex: one holder at a time around the shared model cache,
// held for a whole call so that at most one fetch runs and a caller that
// arrives during it finds the fresh list afterwards. The coroutines here take
// it and run the blocking part on the blocking pool, so no runtime thread
// waits for the gateway.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvanta/gateway/gateway_models.h"
#include "corvanta/runtime/async_mutex.h"

namespace corvanta::gateway {

struct GatewayCatalogue {
  explicit GatewayCatalogue(std::shared_ptr<GatewayModelCache> cache) : cache(std::move(cache)) {}
  runtime::AsyncMutex mutex;
  std::shared_ptr<GatewayModelCache> cache;
};

boost::asio::awaitable<std::vector<GatewayModel>> get_gateway_models(std::shared_ptr<GatewayCatalogue> catalogue,
                                                                     std::shared_ptr<const GatewayClient> client);
boost::asio::awaitable<std::optional<GatewayModel>> find_gateway_model(std::shared_ptr<GatewayCatalogue> catalogue,
                                                                       std::shared_ptr<const GatewayClient> client,
                                                                       std::string model_id);

}  // namespace corvanta::gateway
