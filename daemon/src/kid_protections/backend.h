#pragma once
// Calls of the maker's backend account service on behalf of the signed-in
// user: the base address is costs::backend_url() (read at each call), the
// bearer token the gateway client's, asked once per call before anything is
// built, and the client the DNS policy client, copied under its lock. One
// exchange, 30 s, no retry; nothing is cached.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/json/value.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::kid_protections {

inline constexpr std::chrono::seconds kBackendLimit{30};

struct BackendRequest {
  // the request kind that leads every log line ("ResetChildBudget"); empty:
  // the request line is not logged
  std::string kind;
  // the logger target of the handler
  std::string target;
  std::string method = "GET";
  // from "/api/", the inserted ids already encoded (http::path_segment,
  // http::query_value)
  std::string path;
  // a JSON body, sent as application/json
  std::optional<std::string> json_body;
  // an empty POST says so with Content-Length 0
  bool empty_body = false;
  // zero: the policy client's own 30 s
  std::chrono::milliseconds limit = kBackendLimit;
  // false: without a signed-in user the call is still made, with no
  // Authorization header
  bool token_required = true;
};

struct BackendExchange {
  enum class Outcome { no_token, send_failed, status, ok };
  Outcome outcome = Outcome::no_token;
  std::string url;
  // the transport's error text (send_failed)
  std::string error;
  // the answer (status, ok); a body that could not be read is empty
  long status = 0;
  std::string body;
};

// Asks for the token (none: no_token, nothing sent), logs "{kind}: {method}
// {url}" at info level and makes the exchange. Blocks: run it on the
// blocking pool.
BackendExchange exchange_with_backend(DaemonState& state, const BackendRequest& request);

// The text of a failed exchange (no_token, send_failed, status): "No auth
// token — please sign in first", "Backend request failed: {}" or "Backend
// error {}: {}".
std::string backend_failure_text(const BackendExchange& exchange);
// The Error of a failed exchange (no_token, send_failed, status): 401 "No
// auth token — please sign in first" (recoverable), 502 "Backend request
// failed: {}" (recoverable), or the status with "Backend error {}: {}"
// (recoverable from 500 on).
protocol::WsResponse backend_failure(const BackendExchange& exchange);

struct BackendAnswer {
  // the 2xx answer's JSON value
  std::optional<json::Value> value;
  // the Error to answer instead
  std::optional<protocol::WsResponse> error;
};

// One relaying call: the exchange, its failure lines at error level
// ("{kind} request failed: {}", "{kind} returned HTTP {}: {}", "{kind}
// JSON parse error: {}") and the answer read as one JSON value, a parse
// failure answering 502 "JSON parse error: {}" (recoverable).
BackendAnswer call_backend(DaemonState& state, const BackendRequest& request);

// How values are read from an answer: the value under "data" when the
// answer is an object holding it, else the whole answer.
const json::Value& payload_of(const json::Value& answer);
// A string member, or `fallback`.
std::string text_member(const json::Value& object, std::string_view key, std::string_view fallback = "");
// A non-negative integer member as u64, else 0.
std::uint64_t count_member(const json::Value& object, std::string_view key);
// Any number member as a double, else 0.0.
double amount_member(const json::Value& object, std::string_view key);

}  // namespace corvanta::daemon::kid_protections
