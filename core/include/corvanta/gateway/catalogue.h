#pragma once
// The shared model catalogue for coroutines. At most one fetch runs at a
// time, on the runtime without holding a thread (side_requests.h); a caller
// that arrives during it waits for it (never longer than the fetch's own
// limit) without holding any lock, then reads the cache. No lock is held
// across a request.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvanta/gateway/gateway_models.h"
#include "corvanta/runtime/cancellation.h"

namespace corvanta::gateway {

struct GatewayCatalogue {
  explicit GatewayCatalogue(std::shared_ptr<GatewayModelCache> cache) : cache(std::move(cache)) {}
  std::shared_ptr<GatewayModelCache> cache;
  // The fetch in flight, cancelled when it ends; taken only to look at or
  // change the slot.
  std::mutex mutex;
  std::optional<runtime::CancellationToken> fetching;
};

boost::asio::awaitable<std::vector<GatewayModel>> get_gateway_models(std::shared_ptr<GatewayCatalogue> catalogue,
                                                                     std::shared_ptr<const GatewayClient> client);
boost::asio::awaitable<std::optional<GatewayModel>> find_gateway_model(std::shared_ptr<GatewayCatalogue> catalogue,
                                                                       std::shared_ptr<const GatewayClient> client,
                                                                       std::string model_id);

}  // namespace corvanta::gateway
