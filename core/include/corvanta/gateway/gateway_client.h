#pragma once
// GatewayClient: the daemon's one client of the maker's model gateway. It
// holds the gateway's base address, one HTTP client (120 s per exchange), an
// optional administrator key and the signed-in user's bearer token, decides
// which token a call uses, and makes the gateway's calls.
//
// Every call blocks its thread for the whole exchange (up to 120 s): run it
// on the blocking pool (request handlers already do), or from a coroutine
// through runtime::spawn_blocking. The token slots are taken only while a
// token is copied or replaced, never across an exchange.
//
// Failures are thrown as GatewayError; its what() is the display text that
// callers log, show and test. No call retries.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/gateway/gateway_records.h"
#include "corvanta/http/client.h"
#include "corvanta/json/value.h"
#include "corvanta/runtime/rw_lock.h"

namespace corvanta::runtime {
class Clock;
}

namespace corvanta::gateway {

// The gateway's address when CORVANTA_GATEWAY_URL is not set.
inline constexpr std::string_view kDefaultGatewayUrl = "https://gateway.corvanta.dev";
// Every exchange with the gateway ends within this time.
inline constexpr std::chrono::seconds kGatewayTimeout{120};
// The side requests that nobody waits for, or that a chat message waits for
// before its turn (the catalogue, the balance refresh after a turn, session
// titles), end within this time. They run on the runtime without holding a
// thread while they wait (side_requests.h).
inline constexpr std::chrono::seconds kSideRequestTimeout{10};

// The error of every gateway call.
class GatewayError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { NotAuthenticated, PlanUpgradeRequired, InsufficientCredits, Api, Network, Parse };

  static GatewayError not_authenticated();
  static GatewayError plan_upgrade_required(std::string current, std::string required);
  static GatewayError insufficient_credits(double balance, double estimated_cost);
  static GatewayError api(std::uint16_t status, std::string message);
  static GatewayError network(std::string text);
  static GatewayError parse(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The HTTP status of an Api error; 0 for the other kinds.
  std::uint16_t status() const noexcept { return status_; }

 private:
  GatewayError(Kind kind, std::string text, std::uint16_t status = 0)
      : std::runtime_error(std::move(text)), kind_(kind), status_(status) {}
  Kind kind_;
  std::uint16_t status_;
};

// A number as the error texts write it: the shortest decimal form that reads
// back as the same double, never with an exponent, whole numbers without a
// decimal point ("3", "0.25", "100000000000000000000").
std::string format_number(double d);

// The `exp` claim of a JWT-shaped token: the second dot-separated piece read
// as URL-safe Base64 (strictly, after padding) and then as JSON; only a
// non-negative integer counts. None for anything else.
std::optional<std::uint64_t> decode_jwt_expiry(std::string_view token);

class GatewayClient {
 public:
  // The clock gives the wall time that JWT expiry is checked against; the
  // system's clock when none is given.
  GatewayClient(std::string base_url, std::optional<std::string> admin_key,
                std::shared_ptr<const runtime::Clock> clock = nullptr);
  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;
  ~GatewayClient();

  // Start-up's client: CORVANTA_GATEWAY_URL as given (else the default
  // address) and CORVANTA_GATEWAY_TOKEN as administrator key (an empty value
  // counts as unset). Logs the key's length, never the key.
  static std::shared_ptr<GatewayClient> from_environment();

  const std::string& base_url() const noexcept { return base_url_; }
  const http::Client& http_client() const noexcept { return http_; }

  // The bearer token a call is to use now: the stored user token unless it
  // is empty or a JWT whose `exp` lies before the current second, else the
  // administrator key, else none.
  std::optional<std::string> get_auth_token() const;
  // Stores the user's token. An empty token is no credential: it clears the
  // stored one, so the administrator key (or none) applies again.
  void set_auth_token(std::string token);
  bool has_auth_token() const;
  // The administrator key and the stored user token, those that are set:
  // the values no text the daemon sends may show.
  std::vector<std::string> held_tokens() const;
  // The plan name sent with proxied provider requests ("X-User-Plan"). It
  // waits for the proxied requests in flight, which read the plan until
  // their answer is in: call it on the blocking pool.
  void set_user_plan(std::optional<std::string> plan);

  // GET /v1/balance; within `limit` when given, else kGatewayTimeout.
  CreditBalance get_credit_balance(std::optional<std::chrono::milliseconds> limit = std::nullopt) const;
  // POST /v1/<provider path>: the provider's request body through the
  // gateway; the provider's answer back.
  json::Value proxy_provider_request(std::string_view provider, const json::Value& body) const;
  // An authenticated JSON POST to `path` (beginning with "/"); within
  // `limit` when given, else kGatewayTimeout.
  json::Value post_json(std::string_view path, const json::Value& body,
                        std::optional<std::string_view> context = std::nullopt,
                        std::optional<std::chrono::milliseconds> limit = std::nullopt) const;
  // post_json's exchange with a token chosen by the caller and no context
  // header (the live-token request prefers the client's own token).
  json::Value post_json_as(std::string_view path, const json::Value& body, const std::string& token) const;

  // GET /v1/models, unauthenticated: the readable entries in the gateway's
  // order; unreadable ones are skipped with a warning. Within `limit` when
  // given, else kGatewayTimeout.
  std::vector<GatewayModel> fetch_models(std::optional<std::chrono::milliseconds> limit = std::nullopt) const;

  // POST /v1/image/generate; the whole answer.
  json::Value generate_image(const json::Value& body) const;
  // GET /v1/image/models: the answer's `models` array (empty when missing).
  json::Array list_image_models() const;
  // GET /v1/image/generations with project_id and limit as query values
  // when given: the answer's `generations` array (empty when missing).
  json::Array list_image_generations(const std::optional<std::string>& project_id,
                                     std::optional<std::uint32_t> limit) const;

 private:
  std::string require_token() const;
  json::Value post(std::string_view path, const json::Value& body, const std::string& token,
                   std::optional<std::string_view> context,
                   std::optional<std::chrono::milliseconds> limit = std::nullopt) const;

  std::string base_url_;
  http::Client http_;
  std::optional<std::string> admin_key_;
  std::shared_ptr<const runtime::Clock> clock_;
  runtime::RwLock<std::optional<std::string>> auth_token_;
  runtime::RwLock<std::optional<std::string>> user_plan_;
};

}  // namespace corvanta::gateway
