// The Live AI and image handlers against a local gateway: what each
// (status, body) of the gateway becomes as the client's answer, and what the
// gateway is sent.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "corvanta/gateway/gateway_client.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/gateway.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"
#include "gateway_requests/image.h"
#include "gateway_requests/live.h"
#include "gateway_requests/startup.h"

namespace corvanta::daemon::gateway_requests {
namespace {

using corvanta::gateway::GatewayClient;
using protocol::ResponseKind;
using testkit::HttpResponse;

// Holds the three fields of an error record that the tests check. The defaulted comparison lets
// one EXPECT_EQ cover code, text and recoverability together, also when one side is the optional
// that error_of returns.
struct ErrorAnswer {
  std::uint32_t code;
  std::string message;
  bool recoverable;
  bool operator==(const ErrorAnswer&) const = default;
};

// gtest prints a mismatch through this operator, so a failed case reads like 500 "some text"
// recoverable instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const ErrorAnswer& e) {
  return os << e.code << " \"" << e.message << "\" " << (e.recoverable ? "recoverable" : "final");
}

// Turns an answer into a comparable value. An answer of another kind gives nullopt, so comparing
// it with an expected error fails the check instead of reading through a null pointer. The
// session-end test also uses nullopt as the expected value for its successful rows.
std::optional<ErrorAnswer> error_of(const protocol::WsResponse& r) {
  const auto* e = protocol::record_of<ResponseKind::Error>(r);
  if (e == nullptr) return std::nullopt;
  return ErrorAnswer{e->code, e->message, e->recoverable};
}

// A port on which nothing listens and whose number holds "409": a transport
// error's text then holds those digits too.
std::uint16_t closed_port_holding_409() {
  // The digits may stand anywhere in the number: 40900 starts with them, 14090 and 54090 hold them
  // further in. Several candidates are listed because some may be in use on the machine that runs
  // the test.
  for (std::uint16_t p : {40900, 40901, 40902, 40903, 40904, 40905, 14090, 14091, 24090, 34090, 44090, 54090}) {
    try {
      GatewayClient probe("http://127.0.0.1:" + std::to_string(p), "k");
      probe.post_json("/", json::Value());
    } catch (const corvanta::gateway::GatewayError& e) {
      // A failure of kind Network means that no HTTP answer came back, so the port counts as
      // closed. If something does answer, the call either returns or throws another kind, and the
      // loop goes on to the next candidate.
      if (e.kind() == corvanta::gateway::GatewayError::Kind::Network) return p;
    }
  }
  // Zero is not among the candidates, so the caller can tell "none found" from a usable port and
  // stop there.
  return 0;
}

// The server is declared before the client because members are initialized in that order and the
// client's initializer calls server.url(). Swapping the two would read the URL of a server that
// does not exist yet. The client's own token is "admin", which the header checks below see as
// "Bearer admin".
struct Gateway {
  testkit::HttpServer server;
  GatewayClient client{server.url(), "admin"};
};

// These texts reach the user and are compared in full, so a changed word in a handler has to be
// changed here too. Each goes with one code in the token tests: kPlan with 403, kCredits with 402,
// kAuth with 401, kDown with 500 and kEmpty with 502. The first three are final, the last two
// recoverable.
const std::string kPlan = "Gemini Live AI requires a Pro plan or higher. Upgrade in Settings → Billing.";
const std::string kCredits = "Not enough credits to start a Live session. You need at least 30 credits.";
const std::string kAuth = "Live AI couldn't verify your session. Please sign out and sign back in.";
const std::string kDown = "Live AI is temporarily unavailable. Please try again in a moment.";
const std::string kEmpty = "Live AI session token was empty — check gateway logs";

TEST(LiveToken, GatewayAnswersBecomeTheseErrors) {
  Gateway g;
  struct Case {
    unsigned status;
    std::string body;
    ErrorAnswer expected;
  };
  // The status alone does not decide the answer. A 400 whose code is insufficient_credits becomes
  // the credits error, and a 402 whose message asks for the Pro plan becomes the 403 plan error. A
  // 403 with another code, or a 401 that says "Unauthorized", ends as the general 500, while a 401
  // that says "Not authenticated" gives the sign-in error. A 200 that is valid JSON but lacks a
  // token or has an empty session id gives 502, even when the body is an array; a 200 that is no
  // JSON gives 500.
  const std::vector<Case> cases = {
      {200, R"({"session_id":"s1"})", {502, kEmpty, true}},
      {200, R"({"token":"t1","session_id":""})", {502, kEmpty, true}},
      {200, "[1]", {502, kEmpty, true}},
      {402, "{}", {402, kCredits, false}},
      {402, R"({"required":120})", {402, kCredits, false}},
      {400, R"({"error":"nope","code":"insufficient_credits"})", {402, kCredits, false}},
      {403, R"({"error":"forbidden","code":"plan_required"})", {403, kPlan, false}},
      {402, R"({"message":"Upgrade to the Pro plan"})", {403, kPlan, false}},
      {403, R"({"message":"nope","code":"other"})", {500, kDown, true}},
      {401, R"({"message":"Unauthorized"})", {500, kDown, true}},
      {401, R"({"message":"Not authenticated"})", {401, kAuth, false}},
      // digits in the gateway's words are no status
      {500, R"({"message":"order 402 failed"})", {500, kDown, true}},
      {500, R"({"message":"ok","code":"E402"})", {500, kDown, true}},
      {200, "not json", {500, kDown, true}},
  };
  for (const Case& c : cases) {
    // Setting the same route again replaces the previous case's answer, so one server serves the
    // whole table.
    g.server.route("POST", "/v1/live/token", HttpResponse::json(c.status, c.body));
    const auto r = handle_get_live_token(g.client, std::nullopt, "", false, std::nullopt);
    EXPECT_EQ(error_of(r), c.expected) << c.status << " " << c.body;
  }
}

TEST(LiveToken, DefaultsAndTheBodySent) {
  Gateway g;
  testkit::LogCapture logs;
  // Two numbers here test how integers are read. 25.0 is written as a fraction, so it is not taken
  // as the deposit and the default 30 appears in the result and in the log. 4294967301 is 2^32 +
  // 5, and the expected 5 is what remains in 32 bits. The balance, a floating-point field, accepts
  // the integer 12 as 12.0.
  g.server.route("POST", "/v1/live/token",
                 HttpResponse::json(200, R"({"session_id":"s1","token":"t1","deposit_credits":25.0,)"
                                         R"("max_minutes":4294967301,"balance_after_deposit":12})"));
  auto r = handle_get_live_token(g.client, std::nullopt, "", false, std::nullopt);
  const auto* result = protocol::record_of<ResponseKind::LiveTokenResult>(r);
  ASSERT_NE(result, nullptr);
  // The fields missing from the gateway's body come out as defaults: token type "ephemeral", an
  // empty expiry, the Gemini model name and a rate of 6 credits per minute.
  EXPECT_EQ(*result, (protocol::LiveTokenResultData{"s1", "t1", "ephemeral", "", "gemini-2.0-flash-live-preview", 30, 6,
                                                    5, 12.0}));
  // The body is compared as text, so key order counts. A missing project is sent as an explicit
  // null and is not left out.
  EXPECT_EQ(g.server.requests().back().body, R"({"enable_vision":false,"persona":"","project_id":null})");
  EXPECT_EQ(g.server.requests().back().header("authorization"), "Bearer admin");
  EXPECT_TRUE(logs.contains("Live session created: s1 (deposit=30 credits)"));

  // A negative deposit is no more usable than a fractional one: -5 also yields 30. The rate of 8
  // is taken over, while the missing max_minutes and balance become 30 and 0.0.
  g.server.route("POST", "/v1/live/token",
                 HttpResponse::json(200, R"({"session_id":"s2","token":"t2","token_type":"bearer","model":"m",)"
                                         R"("expires_at":"soon","deposit_credits":-5,"rate_credits_per_minute":8})"));
  r = handle_get_live_token(g.client, "proj", "tutor", true, "clerk-token");
  result = protocol::record_of<ResponseKind::LiveTokenResult>(r);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(*result, (protocol::LiveTokenResultData{"s2", "t2", "bearer", "soon", "m", 30, 8, 30, 0.0}));
  EXPECT_EQ(g.server.requests().back().body, R"({"enable_vision":true,"persona":"tutor","project_id":"proj"})");
  // the request's token wins over the client's own
  EXPECT_EQ(g.server.requests().back().header("authorization"), "Bearer clerk-token");
  // an empty one is no credential
  handle_get_live_token(g.client, std::nullopt, "", false, "");
  EXPECT_EQ(g.server.requests().back().header("authorization"), "Bearer admin");
}

// With neither a client token nor a request token, the handler answers with the sign-in error
// before any network traffic, which the request count of zero proves. The log keeps the technical
// reason that the user's text leaves out.
TEST(LiveToken, WithoutAnyTokenNothingIsSent) {
  testkit::HttpServer server;
  GatewayClient client(server.url(), std::nullopt);
  testkit::LogCapture logs;
  const auto r = handle_get_live_token(client, std::nullopt, "", false, std::nullopt);
  EXPECT_EQ(error_of(r), (ErrorAnswer{401, kAuth, false}));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(logs.contains("GetLiveToken: gateway auth missing — Not authenticated - call set_auth_token first"));
}

TEST(LiveSessionEnd, SettlementsAndFailures) {
  Gateway g;
  testkit::LogCapture logs;
  // The answer expected when the gateway confirms the end without any figures: id and duration
  // come from the call's own arguments, the deposit is 30, and charge, delta and cost are zero.
  const protocol::LiveSessionEndedData settled{"s 1/x", 95, 0, 30, 0, 0.0};
  // Each row fills one of the two optionals and leaves the other empty. The loop checks both, so
  // an answer of the wrong kind fails twice, once for what is missing and once for what is there.
  struct Case {
    unsigned status;
    std::string body;
    std::optional<protocol::LiveSessionEndedData> ended;
    std::optional<ErrorAnswer> error;
  };
  // A session that is already closed counts as settled, whether the gateway says so by status 409
  // or by the error session_already_closed under a 400. The digits 409 inside a message do not
  // count. 4294967297 is 2^32 + 1 and leaves a delta of 1, a charge of -3 becomes 0, and a delta
  // of -12 stays because that field is signed. Unlike the token handler, this one has no special
  // text for a 402; the gateway's words pass through, with the code in parentheses, which are
  // empty when there is none.
  const std::vector<Case> cases = {
      {200, "{}", settled, std::nullopt},
      {200,
       R"({"session_id":"gw","duration_seconds":100,"credits_charged":10,"deposit_credits":30,)"
       R"("delta_credits":-12,"cost_usd":0.5})",
       protocol::LiveSessionEndedData{"gw", 100, 10, 30, -12, 0.5}, std::nullopt},
      {200, R"({"delta_credits":4294967297,"credits_charged":-3})",
       protocol::LiveSessionEndedData{"s 1/x", 95, 0, 30, 1, 0.0}, std::nullopt},
      {409, "{}", settled, std::nullopt},
      {400, R"({"error":"session_already_closed"})", settled, std::nullopt},
      {500, R"({"message":"session 409 unknown"})", std::nullopt,
       ErrorAnswer{500, "Failed to settle Live session billing: API error 500: session 409 unknown ()", true}},
      {402, R"({"message":"pay","code":"insufficient_credits"})", std::nullopt,
       ErrorAnswer{500, "Failed to settle Live session billing: API error 402: pay (insufficient_credits)", true}},
  };
  for (const Case& c : cases) {
    // The id "s 1/x" must be percent-encoded as one path segment: the space becomes %20 and the
    // slash %2F. A bare slash would split the id into two segments and miss this route.
    g.server.route("POST", "/v1/live/session/s%201%2Fx/end", HttpResponse::json(c.status, c.body));
    const auto r = handle_end_live_session(g.client, "s 1/x", 95);
    const auto* ended = protocol::record_of<ResponseKind::LiveSessionEnded>(r);
    // Copying the record into an optional lets the rows that expect an error compare against
    // nullopt without touching a null pointer.
    EXPECT_EQ(ended ? std::optional(*ended) : std::nullopt, c.ended) << c.status << " " << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.status << " " << c.body;
  }
  EXPECT_EQ(g.server.requests().front().target, "/v1/live/session/s%201%2Fx/end");
  EXPECT_EQ(g.server.requests().front().body, R"({"duration_seconds":95})");
  // Exactly two rows, the 409 and the session_already_closed one, may log this line. The count
  // also shows that the ordinary successes and the real failures do not.
  EXPECT_EQ(logs.count("corvanta_daemon::handlers::live", "EndLiveSession: session s 1/x already closed (ok)"), 2u);
  EXPECT_TRUE(logs.contains("Live session ended: gw (100.0s, 10 credits charged)"));
}

// The handler has to recognize a closed session by the gateway's status and not by searching the
// error text. The port number puts "409" into the text of a connection failure, where a text
// search would report an unsettled session as settled.
TEST(LiveSessionEnd, ATransportErrorHoldingTheDigitsIsNoSettlement) {
  const std::uint16_t port = closed_port_holding_409();
  ASSERT_NE(port, 0) << "no closed port holding 409";
  GatewayClient client("http://127.0.0.1:" + std::to_string(port), "admin");
  const auto r = handle_end_live_session(client, "s1", 10);
  const auto e = error_of(r);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, 500u);
  // rfind with position 0 looks for the prefix at the very start only, so this is a starts-with
  // test. The rest of the message depends on the system and is not compared.
  EXPECT_EQ(e->message.rfind("Failed to settle Live session billing: Network error: ", 0), 0u) << e->message;
  // This guards the test itself: if the digits were absent from the message, the checks above
  // would pass without proving anything.
  EXPECT_NE(e->message.find("409"), std::string::npos) << e->message;
  // nor is it a refused credit for a new session
  EXPECT_EQ(error_of(handle_get_live_token(client, std::nullopt, "", false, std::nullopt)),
            (ErrorAnswer{500, kDown, true}));
}

// Ending a session and checking the balance report a missing token as a recoverable 500 with the
// technical text, whereas the token handler answers with a final 401. Here too nothing reaches the
// server.
TEST(LiveSessionEnd, WithoutATokenFails) {
  testkit::HttpServer server;
  GatewayClient client(server.url(), std::nullopt);
  EXPECT_EQ(
      error_of(handle_end_live_session(client, "s1", 1)),
      (ErrorAnswer{500, "Failed to settle Live session billing: Not authenticated - call set_auth_token first", true}));
  EXPECT_EQ(error_of(handle_check_live_balance(client)),
            (ErrorAnswer{500, "Failed to check Live AI balance: Not authenticated - call set_auth_token first", true}));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(LiveBalance, EligibilityByPlanAndBalance) {
  Gateway g;
  struct Case {
    std::string plan;
    double balance, included, used;
    protocol::LiveBalanceResultData expected;
  };
  // Builds the refusal text around the balance as the user sees it, already rounded to a whole
  // number.
  const auto need = [](const char* have) {
    return std::string("Need at least 30 credits to start a session (have ") + have + ")";
  };
  // The usable balance is the credit balance plus what is left of the monthly allowance, and the
  // sum is floored at zero: 10 + (50 - 20) = 40, while 5 + (20 - 40) = -15 becomes 0. Flooring the
  // allowance alone would give 5 in the second row. Exactly 30 is enough. The comparison uses the
  // unrounded value, so 29.6 is refused although its text says 30, and halves round to the even
  // number: both 28.5 and 27.5 show as 28. Plan names are matched with their case, so "Pro" is
  // refused.
  const std::vector<Case> cases = {
      {"pro", 10, 50, 20, {true, "pro", 40, 30, 6, std::nullopt}},
      {"team", 5, 20, 40, {false, "team", 0, 30, 6, need("0")}},
      {"enterprise", 30, 0, 0, {true, "enterprise", 30, 30, 6, std::nullopt}},
      {"pro", 29.6, 0, 0, {false, "pro", 29.6, 30, 6, need("30")}},
      {"pro", 28.5, 0, 0, {false, "pro", 28.5, 30, 6, need("28")}},
      {"pro", 27.5, 0, 0, {false, "pro", 27.5, 30, 6, need("28")}},
      {"free", 500, 0, 0, {false, "free", 500, 30, 6, "Live AI requires Pro plan or higher (current: free)"}},
      {"Pro", 500, 0, 0, {false, "Pro", 500, 30, 6, "Live AI requires Pro plan or higher (current: Pro)"}},
      {"", 500, 0, 0, {false, "", 500, 30, 6, "Live AI requires Pro plan or higher (current: )"}},
  };
  for (const Case& c : cases) {
    json::Object body;
    body.push_back({"credits_balance", json::Value(c.balance)});
    body.push_back({"monthly_included_credits", json::Value(c.included)});
    body.push_back({"monthly_credits_used", json::Value(c.used)});
    body.push_back({"plan_tier", json::Value(c.plan)});
    g.server.route("GET", "/v1/balance", HttpResponse::json(200, json::to_string(json::Value(std::move(body)))));
    const auto r = handle_check_live_balance(g.client);
    const auto* result = protocol::record_of<ResponseKind::LiveBalanceResult>(r);
    ASSERT_NE(result, nullptr) << c.plan << " " << c.balance;
    EXPECT_EQ(*result, c.expected) << c.plan << " " << c.balance;
  }
  // With no code in the body, this message ends after the gateway's words, without the empty
  // parentheses that a session-end failure shows.
  g.server.route("GET", "/v1/balance", HttpResponse::json(503, R"({"message":"later"})"));
  EXPECT_EQ(error_of(handle_check_live_balance(g.client)),
            (ErrorAnswer{500, "Failed to check Live AI balance: API error 503: later", true}));
}

TEST(ImageGeneration, BodiesAndAnswers) {
  Gateway g;
  testkit::LogCapture logs;
  g.server.route("POST", "/v1/image/generate", HttpResponse::json(200, R"({"image_data":"aQ=="})"));
  // The empty braces leave the optional parameters unset, and unset ones are left out of the body
  // instead of being sent as null.
  protocol::GenerateImageData request{"flux", "a cat", {}, {}, {}, {}, {}, {}};
  auto r = handle_generate_image(g.client, request);
  auto* image = protocol::record_of<ResponseKind::ImageGenerated>(r);
  ASSERT_NE(image, nullptr);
  // The body held just the image, so the rest are defaults: an empty id, zero charge, cost and
  // latency, and 1024 by 1024 pixels. The model is the one requested.
  EXPECT_EQ(*image, (protocol::ImageGeneratedData{"", "aQ==", "flux", 0, 0.0, 0, 1024, 1024}));
  EXPECT_EQ(g.server.requests().back().body, R"({"model":"flux","prompt":"a cat"})");

  // An optional that is set is sent even when its value is an empty string or zero, so style ""
  // and seed 0 appear in the body. Dropping them as if unset would lose the caller's choice of
  // seed 0.
  request = {"", "", "ugly", "16:9", "", 0, "p", "s"};
  // Neither -5 nor 512.5 is an unsigned integer, so width and height both fall back to 1024. The
  // gateway's model_id "other" is ignored; the answer and the log repeat the model of the request.
  g.server.route("POST", "/v1/image/generate",
                 HttpResponse::json(200, R"({"generation_id":"g1","image_data":"aGVsbG8=","model_id":"other",)"
                                         R"("credits_charged":4,"cost_usd":0.04,"latency_ms":1500,"width":-5,)"
                                         R"("height":512.5})"));
  r = handle_generate_image(g.client, request);
  image = protocol::record_of<ResponseKind::ImageGenerated>(r);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(*image, (protocol::ImageGeneratedData{"g1", "aGVsbG8=", "", 4, 0.04, 1500, 1024, 1024}));
  EXPECT_EQ(g.server.requests().back().body,
            R"({"model":"","prompt":"","negative_prompt":"ugly","aspect_ratio":"16:9","style":"","seed":0,)"
            R"("project_id":"p","session_id":"s"})");
  EXPECT_TRUE(logs.contains("Image generated: id=g1, model=, credits=4, latency=1500ms"));

  struct Case {
    unsigned status;
    std::string body;
    std::string error;
  };
  // For a 402 the body's "required" value is shown as the estimated cost. An empty 204 fails as a
  // parse error because a JSON body is expected, and a 200 that carries an error is reported as an
  // API error with status 200.
  const std::vector<Case> failures = {
      {402, R"({"balance":1.5,"required":4})", "Insufficient credits: balance=1.5, estimated_cost=4"},
      {500, R"({"message":"gpu"})", "API error 500: gpu"},
      {204, "", "Parse error: EOF while parsing a value at line 1 column 0"},
      // a success without an image is none
      {200, "{}", "Parse error: missing field `image_data`"},
      {200, R"({"image_data":""})", "Parse error: missing field `image_data`"},
      {200, R"({"error":"database down"})", "API error 200: database down"},
  };
  for (const Case& c : failures) {
    g.server.route("POST", "/v1/image/generate", HttpResponse::json(c.status, c.body));
    r = handle_generate_image(g.client, {"flux", "x", {}, {}, {}, {}, {}, {}});
    const auto* failed = protocol::record_of<ResponseKind::ImageGenerationFailed>(r);
    ASSERT_NE(failed, nullptr) << c.status;
    // A failed generation has a response kind of its own, which carries the requested model, so
    // these answers are not Error records.
    EXPECT_EQ(*failed, (protocol::ImageGenerationFailedData{c.error, "flux"})) << c.status;
  }
  EXPECT_TRUE(logs.contains("Image generation failed for model=flux: API error 500: gpu"));
}

TEST(ImageLists, PassedThroughOrFailedWith502) {
  Gateway g;
  // The entries of the list are not interpreted: an object with unknown fields and a bare string
  // both come back unchanged.
  g.server.route("GET", "/v1/image/models", HttpResponse::json(200, R"({"models":[{"id":"m","x":[1]},"s"]})"));
  auto r = handle_list_image_models(g.client);
  const auto* models = protocol::record_of<ResponseKind::ImageModelList>(r);
  ASSERT_NE(models, nullptr);
  EXPECT_EQ(json::to_string(json::Value(models->models)), R"([{"id":"m","x":[1]},"s"])");
  // A null list counts as an empty one, not as a failure.
  g.server.route("GET", "/v1/image/models", HttpResponse::json(200, R"({"models":null})"));
  // The answer is stored in r before record_of looks at it, because the pointer refers into that
  // answer and is still used two lines further down.
  models = protocol::record_of<ResponseKind::ImageModelList>(r = handle_list_image_models(g.client));
  ASSERT_NE(models, nullptr);
  EXPECT_TRUE(models->models.empty());
  g.server.route("GET", "/v1/image/models", HttpResponse::json(204, ""));
  EXPECT_EQ(error_of(handle_list_image_models(g.client)),
            (ErrorAnswer{502, "Failed to list image models: Parse error: EOF while parsing a value at line 1 column 0",
                         true}));

  g.server.route("GET", "/v1/image/generations", HttpResponse::json(200, R"({"generations":[{"id":"g"}]})"));
  // The project name must be escaped for the query string. A bare "&" would end the value at "my
  // project" and start another parameter, so it is sent as %26 and the space as %20.
  r = handle_list_image_generations(g.client, {"my project&more", 20});
  const auto* generations = protocol::record_of<ResponseKind::ImageGenerationList>(r);
  ASSERT_NE(generations, nullptr);
  EXPECT_EQ(generations->generations.size(), 1u);
  EXPECT_EQ(g.server.requests().back().target, "/v1/image/generations?project_id=my%20project%26more&limit=20");
  // The body has no message, so the handler's own wording for this list follows the status. A 402
  // gets no credit text here and becomes a recoverable 502 like other list failures.
  g.server.route("GET", "/v1/image/generations", HttpResponse::json(402, "{}"));
  EXPECT_EQ(error_of(handle_list_image_generations(g.client, {})),
            (ErrorAnswer{502, "Failed to list image generations: API error 402: Failed to list generations", true}));

  // The same calls without a token: the list answers with its usual 502 and the generation with
  // its own failure kind, and the untouched server shows that both stop before sending.
  testkit::HttpServer empty;
  GatewayClient none(empty.url(), std::nullopt);
  EXPECT_EQ(error_of(handle_list_image_models(none))->code, 502u);
  const auto refused = handle_generate_image(none, {"flux", "x", {}, {}, {}, {}, {}, {}});
  const auto* failed = protocol::record_of<ResponseKind::ImageGenerationFailed>(refused);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, "Not authenticated - call set_auth_token first");
  EXPECT_EQ(empty.request_count(), 0u);
}

TEST(AdminEmails, TrimmedLowerCasedWithoutEmpties) {
  // The text splits at commas into six pieces, two of them empty, and three addresses remain.
  // Trimming covers Unicode spaces such as U+00A0 and U+3000, and lower-casing goes beyond ASCII,
  // turning É into é. The first and fifth pieces differ just in case and spacing, so they merge
  // into one entry; that works because both steps come before the insertion into the set.
  EXPECT_EQ(admin_email_set(" Ann@Example.COM ,,bob@x.io,\u00a0ÉLODIE@X.FR\u3000, ann@example.com ,"),
            (std::set<std::string>{"ann@example.com", "bob@x.io", "élodie@x.fr"}));
  EXPECT_TRUE(admin_email_set("").empty());
  EXPECT_TRUE(admin_email_set(" , ").empty());
}

}  // namespace
}  // namespace corvanta::daemon::gateway_requests
