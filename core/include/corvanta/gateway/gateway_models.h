#pragma once
// The gateway's model catalogue, kept for 300 seconds on the monotonic
// clock. It never fails towards its callers: when the gateway cannot be
// reached they get the last list it had (empty before the first success).
// For 60 seconds after a fetch that got no answer (refused, timed out) every
// call gets that list without asking again, so a gateway that does not
// answer is not asked by every message; after an answered error the next
// call fetches again. A fetch ends within kSideRequestTimeout.
//
// The functions here block while they fetch: call them on the blocking
// pool, or use catalogue.h's coroutines, which fetch on the runtime one at a
// time without holding a thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "corvanta/gateway/gateway_records.h"
#include "corvanta/runtime/rw_lock.h"

namespace corvanta::runtime {
class Clock;
}

namespace corvanta::gateway {

class GatewayClient;

// How long a fetched list stays fresh (a list exactly this old still is).
inline constexpr std::chrono::seconds kCatalogueLifetime{300};
// How long after a fetch without an answer the last list answers without a
// new fetch.
inline constexpr std::chrono::seconds kCatalogueRetryAfter{60};

class GatewayModelCache {
 public:
  // Empty and never fetched; ages are measured on the clock's steady time
  // (the system's clock when none is given).
  explicit GatewayModelCache(std::shared_ptr<const runtime::Clock> clock = nullptr);
  ~GatewayModelCache();
  GatewayModelCache(const GatewayModelCache&) = delete;
  GatewayModelCache& operator=(const GatewayModelCache&) = delete;

  // The list when it is fresh, else none (never fetched, or too old).
  std::optional<std::vector<GatewayModel>> fresh() const;
  // The last list stored, however old; empty before the first.
  std::vector<GatewayModel> last() const;
  // Stores a fetched list as fresh from now.
  void store(std::vector<GatewayModel> models);
  // Notes a fetch the gateway did not answer: no fetch for
  // kCatalogueRetryAfter from now.
  void note_failure();
  // Whether a fetch went unanswered less than kCatalogueRetryAfter ago.
  bool backing_off() const;

 private:
  struct State {
    std::vector<GatewayModel> models;
    std::optional<std::chrono::nanoseconds> fetched_at;  // steady time of the clock
    std::optional<std::chrono::nanoseconds> failed_at;
  };
  std::shared_ptr<const runtime::Clock> clock_;
  runtime::RwLock<State> state_;
};

// The catalogue: the cached list while fresh, the last list while a fetch
// without an answer is recent, else a fetch from the gateway (stored on success; the
// last list, with a warning, on failure). A copy.
std::vector<GatewayModel> get_gateway_models(GatewayModelCache& cache, const GatewayClient& client);
// The first entry whose model_id is exactly `model_id`, after reading the
// catalogue as get_gateway_models does.
std::optional<GatewayModel> find_gateway_model(GatewayModelCache& cache, const GatewayClient& client,
                                               std::string_view model_id);

}  // namespace corvanta::gateway
