// The model catalogue's cache and its coroutine entry points.

#include "corvanta/gateway/gateway_models.h"

#include "corvanta/gateway/catalogue.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/clock.h"

namespace corvanta::gateway {

GatewayModelCache::GatewayModelCache(std::shared_ptr<const runtime::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<const runtime::SystemClock>()) {}

GatewayModelCache::~GatewayModelCache() = default;

std::optional<std::vector<GatewayModel>> GatewayModelCache::fresh() const {
  const auto state = state_.read();
  if (!state->fetched_at) return std::nullopt;
  const std::chrono::nanoseconds now = clock_->steady_now().time_since_epoch();
  // a clock that reads before the fetch counts as no time passed
  const std::chrono::nanoseconds age = now > *state->fetched_at ? now - *state->fetched_at : std::chrono::nanoseconds{0};
  if (age > kCatalogueLifetime) return std::nullopt;
  return state->models;
}

std::vector<GatewayModel> GatewayModelCache::last() const { return state_.read()->models; }

void GatewayModelCache::store(std::vector<GatewayModel> models) {
  const std::chrono::nanoseconds now = clock_->steady_now().time_since_epoch();
  auto state = state_.write();
  state->models = std::move(models);
  state->fetched_at = now;
}

std::vector<GatewayModel> get_gateway_models(GatewayModelCache& cache, const GatewayClient& client) {
  if (auto models = cache.fresh()) return std::move(*models);
  try {
    std::vector<GatewayModel> models = client.fetch_models();
    cache.store(models);
    return models;
  } catch (const GatewayError& e) {
    // the last list stands, and the next call tries again
    log::logger("corvanta_daemon::gateway_models").warn("Failed to refresh gateway models: {}", e.what());
    return cache.last();
  }
}

std::optional<GatewayModel> find_gateway_model(GatewayModelCache& cache, const GatewayClient& client,
                                               std::string_view model_id) {
  for (GatewayModel& model : get_gateway_models(cache, client)) {
    if (model.model_id == model_id) return std::move(model);
  }
  return std::nullopt;
}

boost::asio::awaitable<std::vector<GatewayModel>> get_gateway_models(std::shared_ptr<GatewayCatalogue> catalogue,
                                                                     std::shared_ptr<const GatewayClient> client) {
  runtime::AsyncMutex::Guard held = co_await catalogue->mutex.lock();
  auto job = [cache = catalogue->cache, client] { return get_gateway_models(*cache, *client); };
  std::vector<GatewayModel> models = co_await runtime::spawn_blocking(std::move(job));
  co_return models;
}

boost::asio::awaitable<std::optional<GatewayModel>> find_gateway_model(std::shared_ptr<GatewayCatalogue> catalogue,
                                                                       std::shared_ptr<const GatewayClient> client,
                                                                       std::string model_id) {
  runtime::AsyncMutex::Guard held = co_await catalogue->mutex.lock();
  auto job = [cache = catalogue->cache, client, model_id = std::move(model_id)] {
    return find_gateway_model(*cache, *client, model_id);
  };
  std::optional<GatewayModel> model = co_await runtime::spawn_blocking(std::move(job));
  co_return model;
}

}  // namespace corvanta::gateway
