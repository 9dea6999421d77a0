#pragma once
// Tokens of the account sign-in service: JSON Web Tokens signed RS256 or
// ES256 with a key of the service's public key set (JWKS), fetched from
// CORVANTA_AUTH_JWKS_URL (default kDefaultJwksUrl). The set is kept 10
// minutes; a token naming a key id the kept set lacks fetches it once more.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/json/value.h"

namespace corvanta::daemon::auth {

inline constexpr std::string_view kDefaultJwksUrl = "https://auth.corvanta.dev/.well-known/jwks.json";

class SignInKeys {
 public:
  // Fetches the key set's text; throws on a failed fetch. The default uses
  // the HTTP client (10 s): call verify() on the blocking pool.
  using Fetch = std::function<std::string(const std::string& url)>;
  explicit SignInKeys(std::string jwks_url, Fetch fetch = {});
  // The URL from the environment, else the default.
  static std::string url_from_environment();

  // The token's claims when its signature verifies with a key of the set
  // and `exp` (required) and `nbf` hold at now_secs within the leeway.
  std::optional<json::Value> verify(std::string_view token, std::int64_t now_secs);

 private:
  struct Key {
    std::string kty;  // "RSA" or "EC"
    std::string a, b;  // n and e, or x and y (decoded bytes)
  };
  // The key of that id (any key of the algorithm's type when the token
  // names none), fetching the set when it is stale or lacks the id.
  std::optional<Key> key_for(const std::optional<std::string>& kid, std::string_view kty);
  void refresh();

  const std::string url_;
  Fetch fetch_;
  std::mutex mutex_;
  std::multimap<std::string, Key> keys_;  // by key id ("" for none)
  std::optional<std::chrono::steady_clock::time_point> fetched_at_;
};

}  // namespace corvanta::daemon::auth
