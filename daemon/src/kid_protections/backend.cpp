/*
 * Sends one HTTP request to the backend and sorts the result into no token, failed send, error
 * status or ok. exchange_with_backend makes the call and reports the raw result; call_backend
 * builds on it, logs failures and parses the body, so its caller gets either a JSON value or a
 * ready error response. The readers at the end then pick members out of such a value, falling back
 * to a default instead of failing.
 */
#include "kid_protections/backend.h"

#include <fmt/format.h>

#include "corvanta/gateway/gateway_client.h"
#include "corvanta/http/client.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"
#include "costs/handlers.h"
#include "kid_protections/kid_protections.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::kid_protections {

BackendExchange exchange_with_backend(DaemonState& state, const BackendRequest& request) {
  BackendExchange result;
  const std::optional<std::string> token = state.gateway_client ? state.gateway_client->get_auth_token() : std::nullopt;
  // Nothing has been sent or logged yet, and the outcome keeps its initial value. Without
  // token_required the request goes out with no Authorization header instead.
  if (!token && request.token_required) return result;
  result.url = costs::backend_url() + request.path;
  // This shared_ptr keeps the client alive until the exchange is over, even if the state lets go
  // of its own.
  const std::shared_ptr<const PolicyClient> client = state.kid_protections->policy_client();
  if (!request.kind.empty()) log::logger(request.target).info("{}: {} {}", request.kind, request.method, result.url);
  // Standard exceptions from building or sending the request become send_failed; those from the
  // token lookup or policy_client() above reach the caller.
  try {
    http::Request r = client->request(request.method, result.url);
    if (token) r.header("Authorization", "Bearer " + *token);
    if (request.json_body) r.json(*request.json_body);
    if (request.empty_body) r.header("Content-Length", "0");
    // A limit of zero or less sets no timeout on this request.
    if (request.limit.count() > 0) r.timeout(request.limit);
    http::Response response = client->send(std::move(r));
    result.status = response.status;
    result.body = std::move(response.body);
    result.outcome = response.status >= 200 && response.status <= 299 ? BackendExchange::Outcome::ok
                                                                      : BackendExchange::Outcome::status;
  } catch (const std::exception& e) {
    result.outcome = BackendExchange::Outcome::send_failed;
    result.error = e.what();
  }
  return result;
}

// Meant for failures only: the default branch would also describe an ok exchange as a backend
// error.
std::string backend_failure_text(const BackendExchange& exchange) {
  switch (exchange.outcome) {
    case BackendExchange::Outcome::no_token: return "No auth token — please sign in first";
    case BackendExchange::Outcome::send_failed: return fmt::format("Backend request failed: {}", exchange.error);
    default: return fmt::format("Backend error {}: {}", exchange.status, text::cut_outside_text(exchange.body));
  }
}

// The backend's own status is passed on unchanged. The last argument is true for a missing token,
// a failed send and any status from 500 up, so 503 gives true and 404 false.
protocol::WsResponse backend_failure(const BackendExchange& exchange) {
  switch (exchange.outcome) {
    case BackendExchange::Outcome::no_token: return protocol::error_response(401, backend_failure_text(exchange), true);
    case BackendExchange::Outcome::send_failed:
      return protocol::error_response(502, backend_failure_text(exchange), true);
    default:
      return protocol::error_response(static_cast<std::uint32_t>(exchange.status), backend_failure_text(exchange),
                                      exchange.status >= 500);
  }
}

BackendAnswer call_backend(DaemonState& state, const BackendRequest& request) {
  BackendAnswer answer;
  const BackendExchange exchange = exchange_with_backend(state, request);
  auto& lg = log::logger(request.target);
  switch (exchange.outcome) {
    case BackendExchange::Outcome::no_token: break;
    case BackendExchange::Outcome::send_failed: lg.error("{} request failed: {}", request.kind, exchange.error); break;
    case BackendExchange::Outcome::status:
      lg.error("{} returned HTTP {}: {}", request.kind, exchange.status, text::cut_outside_text(exchange.body));
      break;
    case BackendExchange::Outcome::ok: {
      auto doc = json::parse(exchange.body);
      if (doc) {
        answer.value = std::move(*doc);
        return answer;
      }
      const std::string error = doc.error().to_string();
      lg.error("{} JSON parse error: {}", request.kind, error);
      // A 2xx answer whose body is not JSON still ends as an error, reported as 502 rather than
      // with the backend's status.
      answer.error = protocol::error_response(502, fmt::format("JSON parse error: {}", error), true);
      return answer;
    }
  }
  // Only the failed outcomes get here, since both paths of the ok case return above.
  answer.error = backend_failure(exchange);
  return answer;
}

// Unwraps {"data": x} to x, whatever type x has, and gives any other answer back as it is. The
// result is a reference, so the answer must outlive it.
const json::Value& payload_of(const json::Value& answer) {
  if (answer.is_object()) {
    if (const json::Value* data = answer.find("data")) return *data;
  }
  return answer;
}

// The fallback covers a non-object, a missing key and a value of another type; an empty string
// that is present is returned as it stands.
std::string text_member(const json::Value& object, std::string_view key, std::string_view fallback) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->as_string() : std::string(fallback);
}

// A negative number or a string reads as 0, so the caller cannot tell these, or a missing key,
// from a stored 0.
std::uint64_t count_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_u64() ? v->as_u64() : 0;
}

double amount_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_number() ? v->to_f64() : 0.0;
}

}  // namespace corvanta::daemon::kid_protections
