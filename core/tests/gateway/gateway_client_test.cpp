// The gateway client against a local server speaking the gateway's wire
// format: which token a call carries, and how each answer maps onto
// GatewayError.

#include "corvanta/gateway/gateway_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "corvanta/crypto/crypto.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::gateway {
namespace {

using testkit::HttpResponse;
using testkit::HttpServer;

// Unix seconds at which the manual clock starts. The expiry cases are written as offsets from it,
// so their outcome doesn't depend on the day the tests run.
constexpr std::int64_t kNow = 1'700'000'000;

// Builds a three-part token around the given payload. The first and last parts are the same in
// each token, so two results differ only through their payload.
std::string jwt(const std::string& payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + crypto::base64url_encode(payload) + ".c2ln";
}

std::shared_ptr<runtime::ManualClock> clock_at_now() {
  return std::make_shared<runtime::ManualClock>(runtime::Clock::WallTime{std::chrono::seconds{kNow}});
}

// A text that doesn't parse is recorded as a test failure, and a default value is handed back, so
// the test goes on without dereferencing a failed result.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The text of the GatewayError that `call` throws, or "no error".
template <class F>
std::string error_text(F&& call) {
  // Only GatewayError is turned into text. An exception of another type leaves this function and
  // fails the test, so it can't pass for "no error".
  try {
    call();
  } catch (const GatewayError& e) {
    return e.what();
  }
  return "no error";
}

// The order of choice is the stored token if it is non-empty and not known to be expired, then the
// administrator key, then nothing. Expiry is strict: exp = kNow is still sent, while exp = kNow -
// 1 gives way to the key.
TEST(GatewayToken, ChoosesTheStoredTokenTheAdministratorKeyOrNone) {
  const std::string fresh = jwt(R"({"sub":"u","exp":)" + std::to_string(kNow) + "}");
  const std::string expired = jwt(R"({"exp":)" + std::to_string(kNow - 1) + "}");
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    std::optional<std::string> admin;
    std::optional<std::string> expected;
  };
  // A stored token is dropped for its expiry only when a whole, non-negative exp can be read from
  // it. With "1", 1.5 or -1 as exp, or a payload that is no Base64 or no JSON, it is sent
  // unchanged as an opaque token. The single-dot case has no third part, yet its payload is still
  // read: exp 1 lies long before kNow, so the key is used.
  const std::vector<Case> cases = {
      {"exp equal to now is still valid", fresh, "admin", fresh},
      {"exp one second ago falls back to the key", expired, "admin", "admin"},
      {"exp one second ago without key gives none", expired, std::nullopt, std::nullopt},
      {"opaque token", "opaque-token", "admin", "opaque-token"},
      {"payload not Base64", "a.!!!.c", "admin", "a.!!!.c"},
      {"payload not JSON", "h." + crypto::base64url_encode("not json") + ".s", "admin",
       "h." + crypto::base64url_encode("not json") + ".s"},
      {"exp a string", jwt(R"({"exp":"1"})"), "admin", jwt(R"({"exp":"1"})")},
      {"exp a fraction", jwt(R"({"exp":1.5})"), "admin", jwt(R"({"exp":1.5})")},
      {"exp negative", jwt(R"({"exp":-1})"), "admin", jwt(R"({"exp":-1})")},
      {"payload after a single dot", "h." + crypto::base64url_encode(R"({"exp":1})"), "admin", "admin"},
      {"empty stored token is no credential", "", "admin", "admin"},
      {"empty stored token without key", "", std::nullopt, std::nullopt},
      {"nothing stored", std::nullopt, "admin", "admin"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    GatewayClient client("http://127.0.0.1:9", c.admin, clock_at_now());
    // For an absent value the setter isn't called at all, which keeps "nothing stored" apart from
    // the cases that store an empty token.
    if (c.stored) client.set_auth_token(*c.stored);
    EXPECT_EQ(client.get_auth_token(), c.expected) << c.name;
    // Both methods have to agree: a token that get_auth_token would skip must not be reported as
    // present.
    EXPECT_EQ(client.has_auth_token(), c.expected.has_value()) << c.name;
  }
}

// Storing an empty token brings the administrator key back into use; the empty text must not hide
// the key or be returned itself.
TEST(GatewayToken, AnEmptyTokenClearsTheStoredOne) {
  GatewayClient client("http://127.0.0.1:9", "admin", clock_at_now());
  client.set_auth_token("user");
  EXPECT_EQ(client.get_auth_token(), "user");
  client.set_auth_token("");
  EXPECT_EQ(client.get_auth_token(), "admin");
}

TEST(GatewayToken, AnExpiredTokenIsSkippedUntilTimeIsSetBack) {
  auto clock = clock_at_now();
  // No administrator key is given, so has_auth_token shows the state of the stored token alone.
  // With a key it would stay true after the expiry, through the fallback.
  GatewayClient client("http://127.0.0.1:9", std::nullopt, clock);
  client.set_auth_token(jwt(R"({"exp":)" + std::to_string(kNow + 1) + "}"));
  EXPECT_TRUE(client.has_auth_token());
  // Two seconds are needed: after one the clock would equal exp, which still counts as valid. At
  // kNow + 2 the exp of kNow + 1 has passed.
  clock->advance(std::chrono::seconds(2));
  EXPECT_FALSE(client.has_auth_token());
  // the token stays stored: a clock before 1970 cannot judge it
  clock->set_now(runtime::Clock::WallTime{std::chrono::seconds{-5}});
  EXPECT_TRUE(client.has_auth_token());
}

TEST(GatewayJwt, ReadsOnlyANonNegativeIntegerExp) {
  EXPECT_EQ(decode_jwt_expiry(jwt(R"({"exp":42})")), 42u);
  // When exp is repeated the last one counts, so 7 replaces 42. Repeated keys aren't an error
  // here, as they are in a balance answer.
  EXPECT_EQ(decode_jwt_expiry(jwt(R"({"exp":42,"exp":7})")), 7u);
  EXPECT_EQ(decode_jwt_expiry("no-dots"), std::nullopt);
  EXPECT_EQ(decode_jwt_expiry(jwt(R"({"iat":1})")), std::nullopt);
  // The payload is sound JSON but an array, so it has no exp to look up. That gives no expiry, not
  // an exception.
  EXPECT_EQ(decode_jwt_expiry(jwt("[1]")), std::nullopt);
  // a payload whose length leaves one character over cannot be padded
  EXPECT_EQ(decode_jwt_expiry("a.abcde.c"), std::nullopt);
}

// Whole values lose their fraction (3.0 becomes 3), and 0.1 keeps its short form instead of the
// digits of its binary value. Large and small values are written out in full: 1e20 has 21 digits,
// and 1.5e-7 has eight decimals. The balances in the credit errors appear in the same form.
TEST(GatewayNumbers, ShortestFormWithoutExponent) {
  EXPECT_EQ(format_number(3.0), "3");
  EXPECT_EQ(format_number(0.25), "0.25");
  EXPECT_EQ(format_number(0.1), "0.1");
  EXPECT_EQ(format_number(-2.5), "-2.5");
  EXPECT_EQ(format_number(1e20), "100000000000000000000");
  EXPECT_EQ(format_number(1.5e-7), "0.00000015");
}

// With neither a stored token nor a key, each of the six calls has to fail with the same text
// before anything goes out.
TEST(GatewayCalls, NoTokenSendsNothing) {
  HttpServer server;
  GatewayClient client(server.url(), std::nullopt, clock_at_now());
  const std::string not_authenticated = "Not authenticated - call set_auth_token first";
  EXPECT_EQ(error_text([&] { client.get_credit_balance(); }), not_authenticated);
  EXPECT_EQ(error_text([&] { client.proxy_provider_request("openai", json::Value(json::Object{})); }),
            not_authenticated);
  EXPECT_EQ(error_text([&] { client.post_json("/v1/x", json::Value(json::Object{})); }), not_authenticated);
  EXPECT_EQ(error_text([&] { client.generate_image(json::Value(json::Object{})); }), not_authenticated);
  EXPECT_EQ(error_text([&] { client.list_image_models(); }), not_authenticated);
  EXPECT_EQ(error_text([&] { client.list_image_generations(std::nullopt, std::nullopt); }), not_authenticated);
  // The texts alone wouldn't reveal a call that sends first and complains later. The server's
  // count covers all six calls and must still be zero.
  EXPECT_EQ(server.request_count(), 0u);
}

// One row of an answer table: the status and body the server gives, and the text error_text must
// then return.
struct Answer {
  unsigned status;
  std::string body;
  std::string expected;  // the error's text, or "no error"; a trailing '*' matches any rest
};

// Runs the rows in order against one server and one client. Each row changes the answer of the
// same route before the call is made; the last answer stays registered on return, so a test that
// goes on with this route has to set its own.
void expect_texts(HttpServer& server, const std::string& method, const std::string& path,
                  const std::vector<Answer>& answers, const std::function<void()>& call) {
  for (const Answer& a : answers) {
    server.route(method, path, HttpResponse::json(a.status, a.body));
    const std::string text = error_text(call);
    // For "Parse error: *" the first 13 characters of both texts are compared and the rest is
    // ignored. A shorter text, such as "no error", doesn't throw in substr; it just fails to
    // match.
    if (!a.expected.empty() && a.expected.back() == '*') {
      EXPECT_EQ(text.substr(0, a.expected.size() - 1), a.expected.substr(0, a.expected.size() - 1))
          << a.status << " " << a.body;
    } else {
      EXPECT_EQ(text, a.expected) << a.status << " " << a.body;
    }
  }
}

TEST(GatewayCalls, ProxiedAnswersMapOntoErrors) {
  HttpServer server;
  GatewayClient client(server.url(), "admin", clock_at_now());
  // For 402 an amount that is missing or not a number counts as 0, so "3" and null both print 0. A
  // 403 becomes a plan error only when error is plan_required, with free and pro for absent plans;
  // other 403 answers are plain API errors. "not json" fails at column 2, because its n looks like
  // the start of null. A 200 needs a JSON body too, so an empty one is a parse error.
  expect_texts(
      server, "POST", "/v1/openai/v1/chat/completions",
      {
          {402, "{}", "Insufficient credits: balance=0, estimated_cost=0"},
          {402, R"({"balance":3.0,"estimated_cost":0.25})", "Insufficient credits: balance=3, estimated_cost=0.25"},
          {402, R"({"balance":"3","estimated_cost":null,"message":"x"})",
           "Insufficient credits: balance=0, estimated_cost=0"},
          {402, "not json", "Parse error: expected ident at line 1 column 2"},
          {403, R"({"error":"plan_required"})", "Plan upgrade required: current=free, required=pro"},
          {403, R"({"error":"plan_required","current_plan":"starter","required_plan":"team"})",
           "Plan upgrade required: current=starter, required=team"},
          {403, R"({"error":"forbidden"})", "API error 403: Unknown error"},
          {403, R"({"error":"forbidden","message":"nope"})", "API error 403: nope"},
          {500, R"({"message":"boom"})", "API error 500: boom"},
          {500, R"({"message":7})", "API error 500: Unknown error"},
          {200, R"({"id":"x"})", "no error"},
          {200, "", "Parse error: EOF while parsing a value at line 1 column 0"},
      },
      [&] { client.proxy_provider_request("openai", parse(R"({"model":"m"})")); });
}

TEST(GatewayCalls, PostJsonCarriesMessageAndCode) {
  HttpServer server;
  GatewayClient client(server.url(), "admin", clock_at_now());
  // The text is taken from message, then error, then "Request failed", so the 400 row shows "bad"
  // and ignores the error field. The code stands in parentheses, which stay empty when it is
  // missing or not a string. A proxied call differs: it doesn't fall back to error.
  expect_texts(server, "POST", "/v1/live/session/s1/end",
               {
                   {409, R"({"error":"session_already_closed"})", "API error 409: session_already_closed ()"},
                   {400, R"({"message":"bad","error":"ignored","code":"E1"})", "API error 400: bad (E1)"},
                   {500, "{}", "API error 500: Request failed ()"},
                   {500, R"({"error":"x","code":5})", "API error 500: x ()"},
                   {502, "<html>", "Parse error: *"},
                   {200, "[1,2]", "no error"},
               },
               [&] { client.post_json("/v1/live/session/s1/end", parse("{}")); });
}

TEST(GatewayCalls, BalanceReadsAliasesAndTheArrayForm) {
  HttpServer server;
  GatewayClient client(server.url(), "admin", clock_at_now());
  // total_available and monthly_credits are accepted as other names for credits_balance and
  // monthly_included_credits, and the unknown field extra is ignored.
  server.route("GET", "/v1/balance",
               HttpResponse::json(200, R"({"total_available":10,"monthly_credits":50,"monthly_credits_used":20.5,)"
                                       R"("plan_tier":"pro","extra":true})"));
  CreditBalance b = client.get_credit_balance();
  EXPECT_EQ(b.credits_balance, 10);
  EXPECT_EQ(b.monthly_included_credits, 50);
  EXPECT_EQ(b.monthly_credits_used, 20.5);
  EXPECT_EQ(b.plan_tier, "pro");
  // The remaining amount isn't worked out from the other two, which would give 50 - 20.5 = 29.5.
  // It isn't in the answer, so it stays 0.
  EXPECT_EQ(b.monthly_remaining, 0);
  EXPECT_EQ(b.billing_cycle_start, std::nullopt);
  // In the array form position decides the field: the fourth element is the plan tier, the sixth
  // the purchased credits and the seventh the start of the billing cycle. Reordering the fields of
  // the balance would break this form without breaking the object form.
  server.route("GET", "/v1/balance", HttpResponse::json(200, R"([1,2,3,"team",4,5,"2026-12-01"])"));
  b = client.get_credit_balance();
  EXPECT_EQ(b.plan_tier, "team");
  EXPECT_EQ(b.purchased_credits, 5);
  EXPECT_EQ(b.billing_cycle_start, "2026-12-01");

  // A missing field is noticed at the closing brace, which is why the first row reports column 75,
  // the length of its body. A field given under both its names counts as a duplicate and is
  // reported under its main name. Error answers use message or a fixed text, but their body must
  // still be JSON.
  expect_texts(
      server, "GET", "/v1/balance",
      {
          {200, R"({"credits_balance":1,"monthly_included_credits":2,"monthly_credits_used":3})",
           "Parse error: missing field `plan_tier` at line 1 column 75"},
          {200, R"({"credits_balance":1,"total_available":2})", "Parse error: duplicate field `credits_balance`*"},
          {200, "oops", "Parse error: expected value at line 1 column 1"},
          {400, R"({"message":"no account"})", "API error 400: no account"},
          {401, "{}", "API error 401: Failed to get balance"},
          {400, "nope", "Parse error: expected ident*"},
          // 399 is no failure: the body must be a balance
          {399, "{}", "Parse error: missing field*"},
      },
      [&] { client.get_credit_balance(); });
  // No token was stored in this test, so the administrator key itself is sent as the bearer token.
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer admin");
}

TEST(GatewayCalls, NetworkFailureCarriesTheTransportText) {
  // A port on which nothing listens makes the connection itself fail, so there is no status or
  // body for the client to map.
  const std::uint16_t port = testkit::free_port();
  GatewayClient client("http://127.0.0.1:" + std::to_string(port), "admin", clock_at_now());
  const std::string text = error_text([&] { client.get_credit_balance(); });
  // rfind from position 0 succeeds only if the text begins with the prefix. The wording after it
  // comes from the transport, so the test asks only that it contain the port.
  EXPECT_EQ(text.rfind("Network error: ", 0), 0u) << text;
  EXPECT_NE(text.find(std::to_string(port)), std::string::npos) << text;
}

TEST(GatewayCalls, RequestsCarryTheirHeadersAndPaths) {
  HttpServer server;
  // Each path gets the same harmless answer, so the test judges the calls by the requests the
  // server recorded, in the order they were made.
  server.route_prefix("", "/", [](const testkit::HttpRequest&) { return HttpResponse::json(200, "{}"); });
  GatewayClient client(server.url(), "admin", clock_at_now());
  client.set_auth_token("user-token");
  const json::Value body = parse(R"({"model":"m","messages":[]})");
  client.proxy_provider_request("anthropic", body);
  client.proxy_provider_request("google", body);
  client.proxy_provider_request("Anthropic", body);
  // The plan is set after three calls, so request 0 must lack the plan header and request 3 must
  // carry it. Moving this line changes what those two checks prove.
  client.set_user_plan("pro");
  client.proxy_provider_request("openai", body);
  client.post_json("/v1/titles", body, "chat-title");
  client.post_json("/v1/plain", body);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].target, "/v1/anthropic/v1/messages");
  EXPECT_EQ(requests[1].target, "/v1/google/v1/generateContent");
  // Provider names are matched with their case: "Anthropic" isn't "anthropic", so it keeps its
  // spelling and gets the chat completions path.
  EXPECT_EQ(requests[2].target, "/v1/Anthropic/v1/chat/completions");
  EXPECT_EQ(requests[3].target, "/v1/openai/v1/chat/completions");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    // The stored token has to win over the administrator key given to the constructor, on proxied
    // and plain calls alike.
    EXPECT_EQ(r.header("authorization"), "Bearer user-token");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Bodies are compared as parsed values, so spacing in the sent text doesn't matter.
    EXPECT_EQ(parse(r.body), body);
  }
  EXPECT_EQ(requests[0].header("X-User-Plan"), std::nullopt);
  EXPECT_EQ(requests[3].header("X-User-Plan"), "pro");
  EXPECT_EQ(requests[4].header("X-Corvanta-Context"), "chat-title");
  EXPECT_EQ(requests[5].header("X-Corvanta-Context"), std::nullopt);
}

TEST(GatewayImages, AnswersAndQueries) {
  HttpServer server;
  GatewayClient client(server.url(), "admin", clock_at_now());
  // The 402 of this call names its price required, and the error shows it as estimated_cost: 1.5
  // and 4 in the first row. A 204 counts as success, so its empty body is then read as JSON and
  // fails.
  expect_texts(server, "POST", "/v1/image/generate",
               {
                   {402, R"({"balance":1.5,"required":4})", "Insufficient credits: balance=1.5, estimated_cost=4"},
                   {402, "{}", "Insufficient credits: balance=0, estimated_cost=0"},
                   {402, "x", "Parse error: *"},
                   {500, R"({"message":"gpu on fire"})", "API error 500: gpu on fire"},
                   {500, R"({"message":null})", "API error 500: Image generation failed"},
                   {204, "", "Parse error: *"},
               },
               [&] { client.generate_image(parse(R"({"model":"m","prompt":"p"})")); });
  // Listing models has no special case for 402: it is an ordinary API error here, not a credit
  // error.
  expect_texts(server, "GET", "/v1/image/models",
               {
                   {402, "{}", "API error 402: Failed to list image models"},
                   {500, "x", "Parse error: *"},
               },
               [&] { client.list_image_models(); });

  server.route("GET", "/v1/image/models", HttpResponse::json(200, R"({"models":[{"id":"a","z":1},2]})"));
  // The entries come back as they were sent: the unknown field z survives, and so does the bare 2,
  // which is no object.
  EXPECT_EQ(json::to_string(json::Value(client.list_image_models())), R"([{"id":"a","z":1},2])");
  server.route("GET", "/v1/image/models", HttpResponse::json(200, R"({"models":null})"));
  // A null list reads as an empty one and isn't an error.
  EXPECT_TRUE(client.list_image_models().empty());

  server.route("GET", "/v1/image/generations", HttpResponse::json(500, "{}"));
  EXPECT_EQ(error_text([&] { client.list_image_generations(std::nullopt, std::nullopt); }),
            "API error 500: Failed to list generations");
  server.route("GET", "/v1/image/generations", HttpResponse::json(200, R"({"generations":[{"id":"g"}]})"));
  EXPECT_EQ(client.list_image_generations("a b&c=d/é", 5).size(), 1u);
  client.list_image_generations(std::nullopt, 7);
  client.list_image_generations(std::nullopt, std::nullopt);
  client.list_image_generations("p", std::nullopt);
  const auto requests = server.requests();
  const std::size_t n = requests.size();
  // The targets are counted from the end because the tables above also left requests on this
  // server. In the project id, & and = must be escaped or they would start another parameter, and
  // é becomes its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(requests[n - 4].target, "/v1/image/generations?project_id=a%20b%26c%3Dd%2F%C3%A9&limit=5");
  EXPECT_EQ(requests[n - 3].target, "/v1/image/generations?limit=7");
  // Without filters the question mark is left out too.
  EXPECT_EQ(requests[n - 2].target, "/v1/image/generations");
  EXPECT_EQ(requests[n - 1].target, "/v1/image/generations?project_id=p");
}

TEST(GatewayClientStartup, ReadsTheEnvironmentAndLogsOnlyTheKeyLength) {
  const std::string key(64, 'k');
  {
    testkit::ScopedEnv url("CORVANTA_GATEWAY_URL", "");
    testkit::ScopedEnv token("CORVANTA_GATEWAY_TOKEN", key);
    // The capture and both variables must be in place before from_environment runs, since it reads
    // the variables and writes its log lines during that call.
    testkit::LogCapture logs;
    auto client = GatewayClient::from_environment();
    EXPECT_EQ(client->base_url(), "");
    EXPECT_EQ(client->get_auth_token(), key);
    EXPECT_TRUE(logs.contains("GatewayClient: admin key loaded from CORVANTA_GATEWAY_TOKEN (len=64)"));
    // The log may give the length of the key, 64 here, but not the key itself.
    EXPECT_FALSE(logs.contains(key));
  }
  {
    testkit::ScopedEnv url("CORVANTA_GATEWAY_URL", std::nullopt);
    testkit::ScopedEnv token("CORVANTA_GATEWAY_TOKEN", "");
    testkit::LogCapture logs;
    auto client = GatewayClient::from_environment();
    EXPECT_EQ(client->base_url(), kDefaultGatewayUrl);
    EXPECT_FALSE(client->has_auth_token());
    // A missing key doesn't stop start-up: the client is built without a credential and exactly
    // one warning is logged.
    EXPECT_EQ(logs.count("corvanta_daemon::gateway_client", "WARN"), 1u) << logs.text();
  }
}

}  // namespace
}  // namespace corvanta::gateway
