// The gateway client: token choice, the exchanges with the gateway and the
// mapping of its answers onto GatewayError.

#include "corvanta/gateway/gateway_client.h"
#include "corvanta/gateway/provider_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "corvanta/crypto/crypto.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/json/file.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/text/utf8.h"
#include "gateway/exchanges.h"

namespace corvanta::gateway {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::gateway_client"); }

// A string member (the last of that name, as a reader keeps it), else none.
const std::string* string_member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find_last(name);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

// A number member as a double, else 0.
double number_member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find_last(name);
  return m != nullptr && m->is_number() ? m->to_f64() : 0.0;
}

// The fallback serves a missing member and one of another type alike; an empty string is kept as
// it is.
std::string string_or(const json::Value& v, std::string_view name, std::string_view fallback) {
  const std::string* s = string_member(v, name);
  return s != nullptr ? *s : std::string(fallback);
}

// Clamped before the cast, which would otherwise wrap: 65736 would turn into 200 and read as a
// success.
std::uint16_t status_of(const http::Response& r) {
  return static_cast<std::uint16_t>(r.status < 0 ? 0 : r.status > 65535 ? 65535 : r.status);
}

// Without a limit the request keeps the timeout it was built with. Transport failures alone become
// exceptions here; an error status comes back as a normal response, and the readers judge it.
http::Response exchange(http::Request request, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  if (limit) request.timeout(*limit);
  try {
    return request.send();
  } catch (const http::Error& e) {
    throw detail::network_error(e);
  }
}

// The whole body as one JSON value; Parse with the reader's text otherwise.
json::Value parse_body(const http::Response& r) {
  // Most callers parse before they look at the status, so an error answer whose body is no JSON,
  // such as an HTML page with status 502, surfaces as Parse and not as Api.
  auto doc = json::parse(r.body);
  if (!doc) throw GatewayError::parse(json::Error(doc.error()).locate(r.body).to_string());
  return std::move(doc).value();
}

// How an answer without the list reads: a failure (the image lists), or
// no entries (the model catalogue, which keeps its last list meanwhile).
enum class Missing { fails, empty };

// The list a successful answer carries under `name` (a null list is an
// empty one). An answer that carries an error is a failure, never an empty
// list: the gateway answers 200 {"error":"database down"} when its store is
// away.
json::Array array_member(const http::Response& r, json::Value body, std::string_view name,
                         Missing missing = Missing::fails) {
  // Tested before the list is looked for, so an error text wins even when the answer also carries
  // a list or `missing` would allow an empty one.
  const std::string* error = body.is_object() ? string_member(body, "error") : nullptr;
  if (error != nullptr) throw GatewayError::api(status_of(r), *error);
  // A mutable pointer is needed to move the array out of `body`, which is this function's own. The
  // loop runs to the end so that the last member of the name wins, as with `find_last`.
  json::Value* found = nullptr;
  if (body.is_object())
    for (auto& m : body.as_object())
      if (m.name == name) found = &m.value;
  if (found != nullptr && found->is_array()) return std::move(found->as_array());
  // The order decides the outcome. With `fails`, a null list gives no entries, an absent one gives
  // `missing field`, and a number in its place gives `invalid type`; with `empty`, these three
  // give no entries.
  if (missing == Missing::empty || (found != nullptr && found->is_null())) return {};
  if (!body.is_object())
    throw GatewayError::parse(fmt::format("invalid type: the answer is no object with `{}`", name));
  if (found == nullptr) throw GatewayError::parse(fmt::format("missing field `{}`", name));
  throw GatewayError::parse(fmt::format("invalid type: `{}` is no sequence", name));
}

}  // namespace

namespace detail {

// The token may be the user's or the admin key, as `get_auth_token` chooses. It is taken out as a
// copy, so no lock is held while the request runs.
std::string require_token(const GatewayClient& client) {
  std::optional<std::string> token = client.get_auth_token();
  if (!token) throw GatewayError::not_authenticated();
  return std::move(*token);
}

GatewayError network_error(const http::Error& e) { return GatewayError::network(e.what()); }

// Builds the request without sending it, so that the caller decides how to wait; `read_balance`
// reads the answer.
http::Request balance_request(const GatewayClient& client, const std::string& token) {
  return client.http_client().get(client.base_url() + "/v1/balance").header("authorization", "Bearer " + token);
}

// A status below 400 counts as success. The body is then read straight into the balance, and both
// bad JSON and a field that does not fit end as a Parse error.
CreditBalance read_balance(const http::Response& r) {
  if (r.status >= 400) {
    const json::Value body = parse_body(r);
    throw GatewayError::api(status_of(r), string_or(body, "message", "Failed to get balance"));
  }
  auto balance = json::read_document(
      r.body, [](const json::Value& v) { return json::fields::read_or_throw(v, read_credit_balance); });
  if (!balance) throw GatewayError::parse(balance.error().to_string());
  return std::move(balance).value();
}

// `path` is appended to the base URL as it stands, so it must bring its own leading `/`. The
// context header is left out, not sent empty, when there is no context.
http::Request post_request(const GatewayClient& client, std::string_view path, const json::Value& body,
                           const std::string& token, std::optional<std::string_view> context) {
  http::Request request = client.http_client().post(client.base_url() + std::string(path));
  request.header("authorization", "Bearer " + token).json(json::to_string(body));
  if (context) request.header("X-Corvanta-Context", std::string(*context));
  return request;
}

json::Value read_post_answer(const http::Response& r) {
  json::Value answer = parse_body(r);
  if (r.status < 400) return answer;
  // `message` is preferred and `error` is the second choice. An answer of 500 with
  // {"error":"busy"} therefore reads `busy ()`, the empty parentheses being the absent code.
  const std::string* message = string_member(answer, "message");
  if (message == nullptr) message = string_member(answer, "error");
  const std::string* code = string_member(answer, "code");
  // the code's parentheses stand even without a code
  throw GatewayError::api(status_of(r), fmt::format("{} ({})", message != nullptr ? *message : "Request failed",
                                                    code != nullptr ? *code : ""));
}

http::Request models_request(const GatewayClient& client) {
  // the catalogue is public: no bearer token
  return client.http_client().get(client.base_url() + "/v1/models");
}

// One unreadable entry is logged and left out, so that it does not cost the rest of the catalogue.
// A successful answer without a list gives an empty vector, but an error text or a status from 400
// up throws.
std::vector<GatewayModel> read_models(const http::Response& r) {
  json::Value body = parse_body(r);
  if (r.status >= 400) throw GatewayError::api(status_of(r), string_or(body, "message", "Failed to list models"));
  const json::Array entries = array_member(r, std::move(body), "models", Missing::empty);
  std::vector<GatewayModel> models;
  models.reserve(entries.size());
  for (const json::Value& entry : entries) {
    GatewayModel model;
    json::fields::Failure failure;
    if (!read_gateway_model(entry, model, failure)) {
      // The id for the log comes from the raw entry, because `model` may be only partly filled
      // when reading fails.
      const std::string* id = entry.is_object() ? string_member(entry, "id") : nullptr;
      lg().warn("Skipping gateway model '{}': {}", id != nullptr ? *id : "?", failure.text);
      continue;
    }
    // Later code can rely on `model_id` being as good as `id`: an entry without one of its own
    // takes the id.
    if (model.model_id.empty()) model.model_id = model.id;
    models.push_back(std::move(model));
  }
  lg().info("Gateway: loaded {}/{} models", models.size(), entries.size());
  return models;
}

}  // namespace detail

GatewayError GatewayError::not_authenticated() {
  return {Kind::NotAuthenticated, "Not authenticated - call set_auth_token first"};
}
GatewayError GatewayError::plan_upgrade_required(std::string current, std::string required) {
  return {Kind::PlanUpgradeRequired, fmt::format("Plan upgrade required: current={}, required={}", current, required)};
}
GatewayError GatewayError::insufficient_credits(double balance, double estimated_cost) {
  return {Kind::InsufficientCredits, fmt::format("Insufficient credits: balance={}, estimated_cost={}",
                                                 format_number(balance), format_number(estimated_cost))};
}
// The message comes from outside, so it passes through `cut_outside_text` before it enters the
// error text. The status is also kept as a number, so a handler need not read it back out of the
// text.
GatewayError GatewayError::api(std::uint16_t status, std::string message) {
  return {Kind::Api, fmt::format("API error {}: {}", status, text::cut_outside_text(message)), status};
}
GatewayError GatewayError::network(std::string text) { return {Kind::Network, "Network error: " + text}; }
GatewayError GatewayError::parse(std::string text) { return {Kind::Parse, "Parse error: " + text}; }

// NaN and the infinities are dealt with first, because `to_chars` has its own spelling for them,
// such as `nan` in lower case.
std::string format_number(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // fixed without a precision is the shortest round-trip form in positional
  // notation: 3 for 3.0, 0.25, 1e20 spelled out
  char buf[400];
  // The buffer fits every finite double, so the result's error code needs no test: the greatest
  // has 309 digits before the point, and 5e-324 takes 326 characters.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Gives the `exp` claim in seconds since 1970, or nothing when the token has no dot, its payload
// does not decode, or the claim is missing or no unsigned integer. `get_auth_token` takes nothing
// to mean that the token has no known end.
std::optional<std::uint64_t> decode_jwt_expiry(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  // The payload ends at the second dot; without one, `find` gives npos and the rest of the token
  // is taken.
  payload = payload.substr(0, payload.find('.'));
  std::string standard(payload);
  // Tokens use the URL alphabet without padding, while the decoder is given the standard form. The
  // two differing characters are swapped back and `=` is added up to a multiple of four, so a
  // payload of 10 characters gets two.
  for (char& c : standard) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  const std::optional<std::string> bytes = crypto::base64_decode(standard);
  if (!bytes) return std::nullopt;
  auto claims = json::parse(*bytes);
  if (!claims) return std::nullopt;
  const json::Value* exp = claims->find_last("exp");
  if (exp == nullptr) return std::nullopt;
  if (exp->is_u64()) return exp->as_u64();
  return std::nullopt;
}

// An empty admin key is stored as none, so that `get_auth_token` cannot hand out an empty token.
// The clock decides when a token has expired; a null one is replaced by the system clock. The
// total timeout set here holds for requests made without a limit of their own.
GatewayClient::GatewayClient(std::string base_url, std::optional<std::string> admin_key,
                             std::shared_ptr<const runtime::Clock> clock)
    : base_url_(std::move(base_url)),
      http_([] {
        http::Settings s;
        s.timeouts.total = kGatewayTimeout;
        return s;
      }()),
      admin_key_(admin_key && !admin_key->empty() ? std::move(admin_key) : std::nullopt),
      clock_(clock ? std::move(clock) : std::make_shared<const runtime::SystemClock>()) {}

GatewayClient::~GatewayClient() = default;

std::shared_ptr<GatewayClient> GatewayClient::from_environment() {
  std::string base = text::utf8_env("CORVANTA_GATEWAY_URL").value_or(std::string(kDefaultGatewayUrl));
  std::optional<std::string> key = text::utf8_env("CORVANTA_GATEWAY_TOKEN");
  if (key && key->empty()) key.reset();
  if (key) {
    // Just the key's length goes to the log, not the key itself; keep it so when changing this
    // text.
    lg().info("GatewayClient: admin key loaded from CORVANTA_GATEWAY_TOKEN (len={})", key->size());
  } else {
    lg().warn("GatewayClient: no CORVANTA_GATEWAY_TOKEN — gateway models will need the signed-in user's token");
  }
  return std::make_shared<GatewayClient>(std::move(base), std::move(key));
}

// The user's token comes first, and the admin key steps in when there is none or it has expired.
// With neither, the result is empty. An expired token stays stored and is merely passed over, so
// this is worked out afresh on each call.
std::optional<std::string> GatewayClient::get_auth_token() const {
  {
    auto slot = auth_token_.read();
    if (slot->has_value() && !(*slot)->empty()) {
      const std::string& token = **slot;
      const std::optional<std::uint64_t> exp = decode_jwt_expiry(token);
      // A token whose expiry cannot be read is used as it is, which leaves the verdict to the
      // gateway.
      if (!exp) return token;
      // The second named by `exp` still counts as valid: with an expiry of 1000 the token is used
      // at 1000 and passed over at 1001. The negative case is tested first because the cast to
      // unsigned would turn it into a huge number.
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
      // a clock before 1970 cannot tell, so the token stands
      if (now < 0 || static_cast<std::uint64_t>(now) <= *exp) return token;
    }
  }
  return admin_key_;
}

// An empty token clears the slot, so setting one is the way to sign out. The expiry is not looked
// at here but when the token is asked for.
void GatewayClient::set_auth_token(std::string token) {
  auto slot = auth_token_.write();
  if (token.empty()) {
    slot->reset();
  } else {
    *slot = std::move(token);
  }
}

// Also true when the admin key alone is there, and false once the user's token has expired without
// such a key. It does not tell whether a user is signed in.
bool GatewayClient::has_auth_token() const { return get_auth_token().has_value(); }

// Unlike `get_auth_token`, this lists both secrets held, the admin key first, and includes a user
// token that has already expired.
std::vector<std::string> GatewayClient::held_tokens() const {
  std::vector<std::string> out;
  if (admin_key_) out.push_back(*admin_key_);
  auto slot = auth_token_.read();
  if (slot->has_value() && !(*slot)->empty()) out.push_back(**slot);
  return out;
}

// The write guard lives until the end of the statement, so the call can block for as long as a
// provider request holds the plan for reading.
void GatewayClient::set_user_plan(std::optional<std::string> plan) { *user_plan_.write() = std::move(plan); }

std::string GatewayClient::require_token() const { return detail::require_token(*this); }

// The token is required before anything is sent, so a client without one fails without touching
// the network.
CreditBalance GatewayClient::get_credit_balance(std::optional<std::chrono::milliseconds> limit) const {
  return detail::read_balance(exchange(detail::balance_request(*this, require_token()), limit));
}

// Gives the first block of type `text` that really holds a string and ignores later ones; blocks
// of other types before it are passed over. An empty text is returned as found, whereas the OpenAI
// readers below treat it as none. Null content is allowed and gives nothing.
std::optional<std::string> extract_anthropic_text(const json::Value* content) {
  if (content == nullptr || !content->is_array()) return std::nullopt;
  for (const json::Value& block : content->as_array()) {
    if (!block.is_object()) continue;
    const json::Value* type = block.find_last("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "text") continue;
    const json::Value* text = block.find_last("text");
    if (text == nullptr || !text->is_string()) continue;
    return text->as_string();
  }
  return std::nullopt;
}

namespace {

// The first choice's message member `name` when it is a non-empty string.
std::optional<std::string> first_choice_text(const json::Value& answer, std::string_view name) {
  // Each level is tested before it is entered, so an answer of another shape gives nothing instead
  // of an exception. Choices after the first are not looked at.
  if (!answer.is_object()) return std::nullopt;
  const json::Value* choices = answer.find_last("choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) return std::nullopt;
  const json::Value& first = choices->as_array().front();
  if (!first.is_object()) return std::nullopt;
  const json::Value* message = first.find_last("message");
  if (message == nullptr || !message->is_object()) return std::nullopt;
  const std::string* text = string_member(*message, name);
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

}  // namespace

// A text already found is passed through untouched, even an empty one, so that readers for several
// answer formats can be chained and the earliest result wins.
std::optional<std::string> extract_openai_message_content(std::optional<std::string> found, const json::Value& answer) {
  if (found) return found;
  return first_choice_text(answer, "content");
}

// Works like the content reader, but on the member that holds the model's reasoning, so the two
// texts stay apart.
std::optional<std::string> extract_openai_reasoning_content(std::optional<std::string> found, const json::Value& answer) {
  if (found) return found;
  return first_choice_text(answer, "reasoning_content");
}

// An unknown provider is refused as `std::invalid_argument`, not as a GatewayError, and before the
// token is looked at. Plan and credit refusals get error kinds of their own, so that callers can
// tell them from other API errors.
json::Value GatewayClient::proxy_provider_request(std::string_view provider, const json::Value& body) const {
  const std::optional<std::string> path = provider_route(provider);
  if (!path) throw std::invalid_argument(fmt::format("Invalid provider: {}", provider));
  const std::string token = require_token();
  // held until the answer is read: a writer of the plan waits for requests in flight
  const auto plan = user_plan_.read();
  http::Request request = http_.post(base_url_ + "/v1/" + *path);
  request.header("authorization", "Bearer " + token).json(json::to_string(body));
  if (plan->has_value()) request.header("X-User-Plan", **plan);
  const http::Response r = exchange(request);
  json::Value answer = parse_body(r);
  if (r.status == 403) {
    const std::string* error = string_member(answer, "error");
    // A 403 with another reason falls through to the general API error further down.
    if (error != nullptr && *error == "plan_required") {
      throw GatewayError::plan_upgrade_required(string_or(answer, "current_plan", "free"),
                                                string_or(answer, "required_plan", "pro"));
    }
  }
  if (r.status == 402) {
    // An amount missing from the answer shows as 0 in the error, because `number_member` gives 0
    // for it.
    throw GatewayError::insufficient_credits(number_member(answer, "balance"), number_member(answer, "estimated_cost"));
  }
  if (r.status >= 400) throw GatewayError::api(status_of(r), string_or(answer, "message", "Unknown error"));
  return answer;
}

json::Value GatewayClient::post_json(std::string_view path, const json::Value& body,
                                     std::optional<std::string_view> context,
                                     std::optional<std::chrono::milliseconds> limit) const {
  return post(path, body, require_token(), context, limit);
}

// Uses the token it is given, so neither the stored token nor its expiry plays a part; it works
// for a token that has not been set on this client.
json::Value GatewayClient::post_json_as(std::string_view path, const json::Value& body, const std::string& token) const {
  return post(path, body, token, std::nullopt);
}

// Both public variants end here, so a change to how the request is built or its answer read
// belongs in the `detail` functions.
json::Value GatewayClient::post(std::string_view path, const json::Value& body, const std::string& token,
                                std::optional<std::string_view> context,
                                std::optional<std::chrono::milliseconds> limit) const {
  return detail::read_post_answer(exchange(detail::post_request(*this, path, body, token, context), limit));
}

std::vector<GatewayModel> GatewayClient::fetch_models(std::optional<std::chrono::milliseconds> limit) const {
  return detail::read_models(exchange(detail::models_request(*this), limit));
}

// Raises the body limit to at least 64 MiB, or 67,108,864 bytes, while a larger limit already set
// is kept. The answer is returned whole, but not before `image_data` proved to be a non-empty
// string, so callers can rely on that member.
json::Value GatewayClient::generate_image(const json::Value& body) const {
  const std::string token = require_token();
  http::Request request = http_.post(base_url_ + "/v1/image/generate");
  request.header("authorization", "Bearer " + token).json(json::to_string(body));
  // the images come whole in the answer, as Base64
  request.settings.max_body_bytes = std::max<std::size_t>(request.settings.max_body_bytes, 64u << 20);
  const http::Response r = exchange(request);
  json::Value answer = parse_body(r);
  if (r.status == 402) {
    // This endpoint names the cost `required`, where the provider route calls it `estimated_cost`.
    throw GatewayError::insufficient_credits(number_member(answer, "balance"), number_member(answer, "required"));
  }
  if (r.status >= 400) throw GatewayError::api(status_of(r), string_or(answer, "message", "Image generation failed"));
  // an answer without the image is no image: it says why, or the reader does
  if (const std::string* error = string_member(answer, "error")) throw GatewayError::api(status_of(r), *error);
  const std::string* image = string_member(answer, "image_data");
  if (image == nullptr || image->empty()) throw GatewayError::parse("missing field `image_data`");
  return answer;
}

// Unlike the public catalogue of `fetch_models`, this list needs a token, and a successful answer
// without a `models` list is an error here.
json::Array GatewayClient::list_image_models() const {
  const std::string token = require_token();
  const http::Response r =
      exchange(http_.get(base_url_ + "/v1/image/models").header("authorization", "Bearer " + token));
  json::Value answer = parse_body(r);
  if (r.status >= 400) {
    throw GatewayError::api(status_of(r), string_or(answer, "message", "Failed to list image models"));
  }
  return array_member(r, std::move(answer), "models");
}

json::Array GatewayClient::list_image_generations(const std::optional<std::string>& project_id,
                                                  std::optional<std::uint32_t> limit) const {
  const std::string token = require_token();
  std::string url = base_url_ + "/v1/image/generations";
  // The separator turns into `&` once a parameter is written: project `p1` with limit 20 gives
  // `?project_id=p1&limit=20`, and the limit alone gives `?limit=20`. The project id is escaped
  // because it may hold characters that have a meaning in a URL.
  char sep = '?';
  if (project_id) {
    url += fmt::format("{}project_id={}", sep, http::query_value(*project_id));
    sep = '&';
  }
  if (limit) url += fmt::format("{}limit={}", sep, *limit);
  const http::Response r = exchange(http_.get(url).header("authorization", "Bearer " + token));
  json::Value answer = parse_body(r);
  if (r.status >= 400) {
    throw GatewayError::api(status_of(r), string_or(answer, "message", "Failed to list generations"));
  }
  // A null `generations` gives an empty array, while an absent one is a Parse error.
  return array_member(r, std::move(answer), "generations");
}

}  // namespace corvanta::gateway
