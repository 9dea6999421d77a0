#pragma once
// Tokens of the account sign-in service: JSON Web Tokens signed RS256 or
// ES256 with a key of the service's public key set (JWKS), fetched from
// CORVANTA_AUTH_JWKS_URL (default kDefaultJwksUrl). The set is kept 10
// minutes; a token naming a key id the kept set lacks fetches it once more.
// A fetch, failed or not, is not repeated within 10 s: until then the set
// as kept answers.
//
// The lock guards the kept set only and is never held across a fetch: a
// token whose key is kept is checked at once while a fetch is under way.
// Callers that need the fetch under way wait for its end (bounded), not
// for a fetch of their own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/json/value.h"

namespace corvanta::runtime {
class Clock;
}

namespace corvanta::daemon::auth {

inline constexpr std::string_view kDefaultJwksUrl = "https://auth.corvanta.dev/.well-known/jwks.json";

class SignInKeys {
 public:
  // Fetches the key set's text; throws on a failed fetch. The default uses
  // the HTTP client (10 s): call verify() on the blocking pool.
  using Fetch = std::function<std::string(const std::string& url)>;
  // `clock` times the set's 10 minutes and the pause between fetches; the
  // system's when none is given.
  explicit SignInKeys(std::string jwks_url, Fetch fetch = {}, std::shared_ptr<const runtime::Clock> clock = nullptr);
  ~SignInKeys();
  // The URL from the environment, else the default.
  static std::string url_from_environment();

  // The token's claims when its signature verifies with a key of the set
  // and `exp` (required) and `nbf` hold at now_secs within the leeway.
  std::optional<json::Value> verify(std::string_view token, std::int64_t now_secs);

 private:
  struct Key {
    std::string kty;   // "RSA" or "EC"
    std::string a, b;  // n and e, or x and y (decoded bytes)
  };
  using Keys = std::multimap<std::string, Key>;  // by key id ("" for none)
  using Time = std::chrono::nanoseconds;         // on the clock's steady time

  // The key of that id (any key of the algorithm's type when the token
  // names none), fetching the set when it is stale or lacks the id.
  std::optional<Key> key_for(const std::optional<std::string>& kid, std::string_view kty);
  // The set fetched and read; none when the fetch failed or the text is no
  // key set. Runs without the lock.
  std::optional<Keys> fetch_keys() const;

  const std::string url_;
  Fetch fetch_;
  std::shared_ptr<const runtime::Clock> clock_;
  std::mutex mutex_;
  std::condition_variable fetch_ended_;
  Keys keys_;
  std::optional<Time> fetched_at_;    // the last fetch that gave a set
  std::optional<Time> attempted_at_;  // the last fetch begun, whatever it gave
  bool fetching_ = false;
};

}  // namespace corvanta::daemon::auth
