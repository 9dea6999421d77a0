// The model catalogue's cache and its coroutine entry points.

#include "corvanta/gateway/gateway_models.h"

#include "corvanta/gateway/catalogue.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/gateway/side_requests.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/runtime/until_cancelled.h"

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

void GatewayModelCache::note_failure() {
  const std::chrono::nanoseconds now = clock_->steady_now().time_since_epoch();
  state_.write()->failed_at = now;
}

bool GatewayModelCache::backing_off() const {
  const auto state = state_.read();
  if (!state->failed_at) return false;
  const std::chrono::nanoseconds now = clock_->steady_now().time_since_epoch();
  return now >= *state->failed_at && now - *state->failed_at < kCatalogueRetryAfter;
}

void GatewayModelCache::store(std::vector<GatewayModel> models) {
  const std::chrono::nanoseconds now = clock_->steady_now().time_since_epoch();
  auto state = state_.write();
  state->models = std::move(models);
  state->fetched_at = now;
}

namespace {

// The last list stands after a failed fetch. A gateway that did not answer
// is not asked again until the back-off has passed, so that no message waits
// on it; one that answered with an error is up and is asked again at the
// next call.
std::vector<GatewayModel> after_failure(GatewayModelCache& cache, const GatewayError& e) {
  log::logger("corvanta_daemon::gateway_models").warn("Failed to refresh gateway models: {}", e.what());
  if (e.kind() == GatewayError::Kind::Network) cache.note_failure();
  return cache.last();
}

}  // namespace

std::vector<GatewayModel> get_gateway_models(GatewayModelCache& cache, const GatewayClient& client) {
  if (auto models = cache.fresh()) return std::move(*models);
  if (cache.backing_off()) return cache.last();
  try {
    std::vector<GatewayModel> models = client.fetch_models(kSideRequestTimeout);
    cache.store(models);
    return models;
  } catch (const GatewayError& e) {
    return after_failure(cache, e);
  }
}

std::optional<GatewayModel> find_gateway_model(GatewayModelCache& cache, const GatewayClient& client,
                                               std::string_view model_id) {
  for (GatewayModel& model : get_gateway_models(cache, client)) {
    if (model.model_id == model_id) return std::move(model);
  }
  return std::nullopt;
}

namespace {

// Empties the in-flight slot and wakes the waiters when the fetch ends,
// however it ends (its coroutine may be destroyed with the runtime).
struct FetchSlot {
  GatewayCatalogue& catalogue;
  runtime::CancellationToken done;
  ~FetchSlot() {
    {
      std::lock_guard lock(catalogue.mutex);
      catalogue.fetching.reset();
    }
    done.cancel();
  }
};

}  // namespace

boost::asio::awaitable<std::vector<GatewayModel>> get_gateway_models(std::shared_ptr<GatewayCatalogue> catalogue,
                                                                     std::shared_ptr<const GatewayClient> client) {
  if (auto models = catalogue->cache->fresh()) co_return std::move(*models);
  if (catalogue->cache->backing_off()) co_return catalogue->cache->last();
  std::optional<runtime::CancellationToken> running;
  runtime::CancellationToken mine;
  {
    std::lock_guard lock(catalogue->mutex);
    if (catalogue->fetching) {
      running = catalogue->fetching;
    } else {
      catalogue->fetching = mine;
    }
  }
  if (running) {
    // the fetch in flight stores its list: wait for it, not longer than it may take
    runtime::SystemClock clock;
    co_await runtime::until_cancelled(clock.sleep(kSideRequestTimeout + std::chrono::seconds(1)), *running);
    if (auto models = catalogue->cache->fresh()) co_return std::move(*models);
    co_return catalogue->cache->last();
  }
  FetchSlot slot{*catalogue, mine};
  GatewayModelCache& cache = *catalogue->cache;
  // looked at again: a fetch that ended before the slot was taken has stored its list
  if (auto models = cache.fresh()) co_return std::move(*models);
  if (cache.backing_off()) co_return cache.last();
  try {
    std::vector<GatewayModel> models = co_await fetch_models_async(client, kSideRequestTimeout);
    cache.store(models);
    co_return models;
  } catch (const GatewayError& e) {
    co_return after_failure(cache, e);
  }
}

boost::asio::awaitable<std::optional<GatewayModel>> find_gateway_model(std::shared_ptr<GatewayCatalogue> catalogue,
                                                                       std::shared_ptr<const GatewayClient> client,
                                                                       std::string model_id) {
  for (GatewayModel& model : co_await get_gateway_models(std::move(catalogue), std::move(client))) {
    if (model.model_id == model_id) co_return std::move(model);
  }
  co_return std::nullopt;
}

}  // namespace corvanta::gateway
