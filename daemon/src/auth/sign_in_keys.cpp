/*
 * Checks a sign-in token's signature and time limits and hands back its claims, keeping the public
 * keys it needs in memory. verify() splits and decodes the token, then asks key_for() for a key
 * that fits its id and algorithm; key_for() answers from the kept keys or lets one caller run
 * fetch_keys() to download and read a new set. Callers share the kept keys, two fetch times and a
 * fetching flag, all touched under one mutex that is let go during the download. A token that
 * fails a check gives an empty optional, with no word of which check it was.
 */
#include "auth/sign_in_keys.h"

#include <stdexcept>

#include "auth/auth.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/http/client.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::auth {
namespace {

auto& lg() { return corvanta::log::logger("corvanta_daemon::auth"); }

constexpr auto kKeysKept = std::chrono::minutes(10);
// a failed or fresh fetch is not repeated within this time, however many
// tokens name unknown keys
constexpr auto kRefetchPause = std::chrono::seconds(10);
// how long a caller waits for another caller's fetch: the default fetch's
// own limit and a little
constexpr auto kFetchWait = std::chrono::seconds(12);

std::string member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.is_object() ? v.find_last(name) : nullptr;
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

std::optional<std::int64_t> seconds(const json::Value& claims, std::string_view name) {
  const json::Value* m = claims.find_last(name);
  if (m == nullptr) return std::nullopt;
  // Without the clamp 18446744073709551615 would be cast to -1 and a far future time would read as
  // long past.
  if (m->is_u64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(m->as_u64(), INT64_MAX));
  if (m->is_i64()) return m->as_i64();
  if (m->is_f64()) {
    // a time past the 64-bit range ("nbf": 1e300) is as far as the range
    // goes: converting it is undefined, and on x86 made it the earliest time
    const double d = m->as_f64();
    if (d >= 9223372036854775808.0) return INT64_MAX;
    // The negated test also catches NaN, for which a plain comparison is false; the cast below
    // would be undefined for it.
    if (!(d > -9223372036854775808.0)) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

SignInKeys::SignInKeys(std::string jwks_url, Fetch fetch, std::shared_ptr<const runtime::Clock> clock)
    : url_(std::move(jwks_url)),
      fetch_(std::move(fetch)),
      clock_(clock ? std::move(clock) : std::make_shared<const runtime::SystemClock>()) {
  if (!fetch_) {
    fetch_ = [](const std::string& url) {
      corvanta::http::Settings settings;
      settings.timeouts.total = std::chrono::seconds(10);
      auto r = corvanta::http::Client(settings).get(url).send();
      if (r.status != 200) throw std::runtime_error("key set answered status " + std::to_string(r.status));
      return r.body;
    };
  }
}

std::string SignInKeys::url_from_environment() {
  auto v = corvanta::text::utf8_env("CORVANTA_AUTH_JWKS_URL");
  return v && !v->empty() ? *v : std::string(kDefaultJwksUrl);
}

SignInKeys::~SignInKeys() = default;

std::optional<SignInKeys::Keys> SignInKeys::fetch_keys() const {
  std::string text;
  try {
    text = fetch_(url_);
  } catch (const std::exception& e) {
    lg().warn("Sign-in key set fetch failed: {}", e.what());
    return std::nullopt;
  }
  auto doc = json::parse(text);
  const json::Value* list = doc ? doc->find_last("keys") : nullptr;
  if (list == nullptr || !list->is_array()) {
    lg().warn("Sign-in key set is not a JSON key set");
    return std::nullopt;
  }
  Keys keys;
  for (const auto& k : list->as_array()) {
    const std::string kty = member(k, "kty");
    const bool rsa = kty == "RSA";
    if (!rsa && !(kty == "EC" && member(k, "crv") == "P-256")) continue;
    auto a = crypto::base64url_decode(member(k, rsa ? "n" : "x"));
    auto b = crypto::base64url_decode(member(k, rsa ? "e" : "y"));
    if (!a || !b) continue;
    // A multimap keeps both entries when an RSA and an EC key share an id; key_for() then tells
    // them apart by kty.
    keys.emplace(member(k, "kid"), Key{kty, std::move(*a), std::move(*b)});
  }
  return keys;
}

std::optional<SignInKeys::Key> SignInKeys::key_for(const std::optional<std::string>& kid, std::string_view kty) {
  std::unique_lock lock(mutex_);
  // Call only with the mutex held. The key is returned as a copy, so it outlives a later
  // replacement of keys_.
  auto find = [&]() -> std::optional<Key> {
    for (const auto& [id, key] : keys_)
      if ((!kid || id == *kid) && key.kty == kty) return key;
    return std::nullopt;
  };
  const Time now = clock_->steady_now().time_since_epoch();
  const bool fresh = fetched_at_ && now - *fetched_at_ < kKeysKept;
  if (fresh) {
    if (auto k = find()) return k;
  }
  if (fetching_) {
    // the fetch under way is this caller's too
    fetch_ended_.wait_for(lock, kFetchWait, [&] { return !fetching_; });
    return find();
  }
  // a fetch, failed or not, is not repeated within the pause: the set as
  // kept answers until then
  if (attempted_at_ && now - *attempted_at_ < kRefetchPause) return find();
  fetching_ = true;
  attempted_at_ = now;
  // The waiters are told, under the lock, however the fetch ends: this goes
  // after the lock is taken again below.
  const struct Ended {
    SignInKeys& keys;
    ~Ended() {
      keys.fetching_ = false;
      keys.fetch_ended_.notify_all();
    }
  } ended{*this};
  // From here to Relock's destructor the shared members must not be touched. Relock runs on an
  // exception too, so `ended`, destroyed later, still clears the flag under the lock.
  lock.unlock();
  std::optional<Keys> fetched;
  {
    const struct Relock {
      std::unique_lock<std::mutex>& lock;
      ~Relock() { lock.lock(); }
    } relock{lock};
    fetched = fetch_keys();
  }
  // A failed fetch leaves the earlier keys in place, and fetched_at_ with them; a good one is
  // dated from its start, since now was read before it.
  if (fetched) {
    keys_ = std::move(*fetched);
    fetched_at_ = now;
  }
  return find();
}

std::optional<json::Value> SignInKeys::verify(std::string_view token, std::int64_t now_secs) {
  const auto dot1 = token.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return std::nullopt;
  auto header_text = crypto::base64url_decode(token.substr(0, dot1));
  auto claims_text = crypto::base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = crypto::base64url_decode(token.substr(dot2 + 1));
  if (!header_text || !claims_text || !signature) return std::nullopt;
  auto header = json::parse(*header_text);
  auto claims = json::parse(*claims_text);
  if (!header || !claims || !claims->is_object()) return std::nullopt;
  const std::string alg = member(*header, "alg");
  if (alg != "RS256" && alg != "ES256") return std::nullopt;
  const json::Value* kid_value = header->find_last("kid");
  std::optional<std::string> kid;
  if (kid_value != nullptr && kid_value->is_string()) kid = kid_value->as_string();
  // The algorithm fixes the key type, so an RS256 token is never checked with an EC key even when
  // the ids match.
  const auto key = key_for(kid, alg == "RS256" ? "RSA" : "EC");
  if (!key) return std::nullopt;
  // The signature covers the encoded text with its dot: in aa.bb.cc dot2 is 5 and the signed part
  // is aa.bb.
  const std::string_view signed_part = token.substr(0, dot2);
  const bool good = alg == "RS256" ? crypto::verify_rs256(key->a, key->b, signed_part, *signature)
                                   : crypto::verify_es256(key->a, key->b, signed_part, *signature);
  if (!good) return std::nullopt;
  const auto exp = seconds(*claims, "exp");
  // The leeway moves now_secs and not the claim, because a claim clamped to INT64_MAX would
  // overflow if anything were added to it.
  if (!exp || *exp < now_secs - kLeewaySecs) return std::nullopt;
  if (const auto nbf = seconds(*claims, "nbf"); nbf && *nbf > now_secs + kLeewaySecs) return std::nullopt;
  return std::move(claims).value();
}

}  // namespace corvanta::daemon::auth
