// The router's one-shot model calls through the real daemon, with its
// gateway at a local server: quick chat, screenshot analysis and model
// comparison over a real WebSocket connection.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"

namespace corvanta::daemon::gateway_requests {
namespace {

using protocol::ResponseKind;
using testkit::Daemon;
using testkit::HttpResponse;

// The gateway keeps one route per provider. Requests that name no provider go to this one, and so
// do the screenshots.
constexpr std::string_view kMessagesRoute = "/v1/anthropic/v1/messages";
constexpr std::string_view kOpenAiRoute = "/v1/openai/v1/chat/completions";
// Sent when a screenshot request has no prompt field. A prompt that is present but empty is sent
// as it is.
constexpr std::string_view kDefaultPrompt =
    "Analyze this screenshot. Describe what you see, identify UI elements, and note any issues.";

// std::get throws if the message holds something other than a response, so an event in its place
// fails the test at once.
protocol::WsResponse response_of(const protocol::WsMessage& m) { return std::get<protocol::WsResponse>(m.payload); }

// The answer's data object without its latency, which must be there and
// unsigned; or the error as "code message recoverable".
std::string shown(const protocol::WsResponse& r) {
  // The boolean is formatted as true or false, so an expected error ends in one of these words, as
  // in "400 No image data provided true".
  if (const auto* e = protocol::record_of<ResponseKind::Error>(r))
    return fmt::format("{} {} {}", e->code, e->message, e->recoverable);
  const auto* d = protocol::record_of<ResponseKind::Data>(r);
  if (d == nullptr) return "neither Data nor Error";
  json::Object rest;
  for (const json::Member& m : d->data.as_object()) {
    // The latency differs from run to run, so it is checked for its type and then dropped. What is
    // left can be compared as exact text.
    if (m.name == "latency_ms") {
      if (!m.value.is_u64()) return "latency_ms is " + json::to_string(m.value);
      continue;
    }
    rest.push_back(m);
  }
  return json::to_string(json::Value(std::move(rest)));
}

// Each test gets its own gateway server, daemon and authenticated WebSocket connection. The
// members are declared in the order in which they depend on each other: the daemon's environment
// needs the gateway's URL, and the connection needs the daemon. Reordering them would use a member
// before it is constructed, and destruction runs the other way, closing the connection first.
class OneShotCalls : public ::testing::Test {
 protected:
  explicit OneShotCalls(std::string token = "admin-key")
      : daemon_({{}, {{"CORVANTA_GATEWAY_URL", gateway_.url()}, {"CORVANTA_GATEWAY_TOKEN", std::move(token)}}}),
        ws_(daemon_.authenticated()) {}

  // Sends one request under a fresh id and returns its answer. The kind is the message name and
  // data the JSON text of its payload, which lets tests send null fields and odd values exactly as
  // a client could.
  protocol::WsResponse ask(const std::string& kind, const std::string& data) {
    return response_of(daemon_.request(*ws_, std::to_string(++id_), kind, data));
  }

  testkit::HttpServer gateway_;
  Daemon daemon_;
  std::unique_ptr<testkit::WsClient> ws_;
  int id_ = 0;
};

TEST_F(OneShotCalls, QuickChatSendsOneUserMessageOnItsProvidersRoute) {
  gateway_.route("POST", std::string(kMessagesRoute),
                 HttpResponse::json(200, R"({"model":"claude-answered","content":[{"type":"text","text":"Hello"}]})"));
  gateway_.route("POST", std::string(kOpenAiRoute),
                 HttpResponse::json(200, R"({"choices":[{"message":{"content":"Hi there"}}]})"));
  struct Case {
    std::string data;
    std::string_view route;
    std::string body;
    std::string answer;
  };
  // A missing field and a null one both mean the default, so the first two rows send the same
  // body. The answer names the model that the gateway reported, here "claude-answered"; when the
  // gateway reports none, as on the OpenAI route, it repeats the requested one. The token limit is
  // 1024 on both routes.
  const Case cases[] = {
      {R"({"prompt":"Hi"})", kMessagesRoute,
       R"({"max_tokens":1024,"messages":[{"content":"Hi","role":"user"}],"model":"claude-sonnet-4-20250514"})",
       R"({"model":"claude-answered","response":"Hello"})"},
      {R"({"prompt":"Hi","model":null,"provider":null})", kMessagesRoute,
       R"({"max_tokens":1024,"messages":[{"content":"Hi","role":"user"}],"model":"claude-sonnet-4-20250514"})",
       R"({"model":"claude-answered","response":"Hello"})"},
      {R"({"prompt":"Say \"hi\"","model":"gpt-4o","provider":"openai"})", kOpenAiRoute,
       R"({"max_tokens":1024,"messages":[{"content":"Say \"hi\"","role":"user"}],"model":"gpt-4o"})",
       R"({"model":"gpt-4o","response":"Hi there"})"},
      // an empty model is a value of its own, not a wish for the default
      {R"({"prompt":"","model":"","provider":"openai"})", kOpenAiRoute,
       R"({"max_tokens":1024,"messages":[{"content":"","role":"user"}],"model":""})",
       R"({"model":"","response":"Hi there"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // The server is shared by all rows, so the count is compared with its value before the call.
    // One more request, and no second one, may arrive.
    const std::size_t before = gateway_.request_count();
    EXPECT_EQ(shown(ask("QuickChat", c.data)), c.answer);
    // An assertion is used because the lines below read the last request, which would belong to an
    // earlier row if none had arrived.
    ASSERT_EQ(gateway_.request_count(), before + 1);
    const auto sent = gateway_.requests().back();
    EXPECT_EQ(sent.target, c.route);
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.header("authorization"), "Bearer admin-key");
  }
}

TEST_F(OneShotCalls, AnswersOfEveryShapeGiveTheirText) {
  struct Case {
    const char* what;
    const char* kind;
    const char* answer;
    const char* shown;
  };
  // Quick chat takes the first text block, even one after a block of another type. If that text is
  // empty the call fails, and the choices next to it are not tried. Within choices, empty content
  // gives way to the reasoning text. A reported model that is no string is replaced by the default
  // model. A screenshot answer is read from content blocks alone, and when these give no text the
  // call still succeeds, with "No analysis returned".
  const Case cases[] = {
      {"text after a non-text block", "QuickChat",
       R"({"model":"m1","content":[{"type":"thinking","thinking":"..."},{"type":"text","text":"second"}]})",
       R"({"model":"m1","response":"second"})"},
      {"an empty first text block", "QuickChat",
       R"({"content":[{"type":"text","text":""}],"choices":[{"message":{"content":"c"}}]})",
       "502 Quick chat failed: the model answered with no content true"},
      {"choices content", "QuickChat", R"({"model":"gpt","choices":[{"message":{"content":"from choices"}}]})",
       R"({"model":"gpt","response":"from choices"})"},
      {"empty content with reasoning", "QuickChat",
       R"({"choices":[{"message":{"content":"","reasoning_content":"thought"}}]})",
       R"({"model":"claude-sonnet-4-20250514","response":"thought"})"},
      {"empty choices", "QuickChat", R"({"choices":[]})",
       "502 Quick chat failed: the model answered with no content true"},
      {"a model that is no string", "QuickChat", R"({"model":7,"content":[{"type":"text","text":"t"}]})",
       R"({"model":"claude-sonnet-4-20250514","response":"t"})"},
      {"a screenshot described", "AnalyzeScreenshot",
       R"({"model":"vision-1","content":[{"type":"text","text":"A form"}]})",
       R"({"analysis":"A form","model":"vision-1","session_id":"s1"})"},
      {"a screenshot with an empty text", "AnalyzeScreenshot", R"({"content":[{"type":"text","text":""}]})",
       R"({"analysis":"No analysis returned","model":"claude-sonnet-4-20250514","session_id":"s1"})"},
      {"a screenshot with only other blocks", "AnalyzeScreenshot", R"({"content":[{"type":"image"}]})",
       R"({"analysis":"No analysis returned","model":"claude-sonnet-4-20250514","session_id":"s1"})"},
      {"an OpenAI answer to a screenshot", "AnalyzeScreenshot", R"({"choices":[{"message":{"content":"c"}}]})",
       R"({"analysis":"No analysis returned","model":"claude-sonnet-4-20250514","session_id":"s1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No request here names a provider, so all cases use the messages route. The answers with
    // choices therefore show that the text is found by the shape of the body and not by the route
    // it came from.
    gateway_.route("POST", std::string(kMessagesRoute), HttpResponse::json(200, c.answer));
    const std::string data =
        std::string_view(c.kind) == "QuickChat" ? R"({"prompt":"p"})" : R"({"session_id":"s1","image_base64":"iVBO"})";
    EXPECT_EQ(shown(ask(c.kind, data)), c.shown);
  }
}

TEST_F(OneShotCalls, ScreenshotsGoAsAnImageAndATextBlock) {
  gateway_.route("POST", std::string(kMessagesRoute),
                 HttpResponse::json(200, R"({"content":[{"type":"text","text":"ok"}]})"));
  struct Case {
    std::string data;
    std::string body;
  };
  // The keys stand in alphabetical order, as in the body the daemon writes, because the comparison
  // is on the exact text.
  const std::string image_jpeg =
      R"({"source":{"data":"/9j/4AAQ","media_type":"image/jpeg","type":"base64"},"type":"image"})";
  // The media type is derived from the first characters of the base64 text: data that begins with
  // "/9j/" is declared as JPEG, and the others here as PNG. The image block comes before the text
  // block, and the token limit is 2048, twice that of quick chat.
  const Case cases[] = {
      {R"({"session_id":"s1","image_base64":"/9j/4AAQ"})",
       R"({"max_tokens":2048,"messages":[{"content":[)" + image_jpeg + R"(,{"text":")" + std::string(kDefaultPrompt) +
           R"(","type":"text"}],"role":"user"}],"model":"claude-sonnet-4-20250514"})"},
      {R"({"session_id":"s1","image_base64":"iVBORw0K","prompt":"Any errors?","model":"vision-2"})",
       R"({"max_tokens":2048,"messages":[{"content":[{"source":{"data":"iVBORw0K","media_type":"image/png","type":"base64"},)"
       R"("type":"image"},{"text":"Any errors?","type":"text"}],"role":"user"}],"model":"vision-2"})"},
      // shorter than the JPEG marker: PNG
      {R"({"session_id":"s1","image_base64":"/9j","prompt":""})",
       R"({"max_tokens":2048,"messages":[{"content":[{"source":{"data":"/9j","media_type":"image/png","type":"base64"},)"
       R"("type":"image"},{"text":"","type":"text"}],"role":"user"}],"model":"claude-sonnet-4-20250514"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const std::size_t before = gateway_.request_count();
    // Just the start of the answer is compared, since the model that follows differs between the
    // rows.
    EXPECT_EQ(shown(ask("AnalyzeScreenshot", c.data)).rfind(R"({"analysis":"ok",)", 0), 0u);
    ASSERT_EQ(gateway_.request_count(), before + 1);
    EXPECT_EQ(gateway_.requests().back().target, kMessagesRoute);
    EXPECT_EQ(gateway_.requests().back().body, c.body);
  }
  // no image: refused before anything is sent
  const std::size_t before = gateway_.request_count();
  // This 400 is marked recoverable, unlike the 400 for an invalid provider name, which is final.
  EXPECT_EQ(shown(ask("AnalyzeScreenshot", R"({"session_id":"s1","image_base64":""})")),
            "400 No image data provided true");
  EXPECT_EQ(gateway_.request_count(), before);
}

TEST_F(OneShotCalls, GatewayFailuresAnswer502WithTheGatewaysText) {
  struct Case {
    unsigned status;
    const char* body;
    const char* text;
  };
  // The same gateway text has to appear behind both calls' prefixes, whatever the gateway's status
  // was. In the last row, "not json" begins like null: the n fits, the o does not, hence the error
  // at column 2.
  const Case cases[] = {
      {402, R"({"balance":1.5,"estimated_cost":2})", "Insufficient credits: balance=1.5, estimated_cost=2"},
      {403, R"({"error":"plan_required","current_plan":"free","required_plan":"pro"})",
       "Plan upgrade required: current=free, required=pro"},
      {500, R"({"message":"upstream down"})", "API error 500: upstream down"},
      {200, "not json", "Parse error: expected ident at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gateway_.route("POST", std::string(kMessagesRoute), HttpResponse::json(c.status, c.body));
    EXPECT_EQ(shown(ask("QuickChat", R"({"prompt":"p"})")), fmt::format("502 Quick chat failed: {} true", c.text));
    EXPECT_EQ(shown(ask("AnalyzeScreenshot", R"({"session_id":"s","image_base64":"iVBO"})")),
              fmt::format("502 Screenshot analysis failed: {} true", c.text));
    // The daemon is a separate process whose output may arrive after its answer, so the test waits
    // for the line instead of looking once. Each row has a different text, so a line from an
    // earlier row cannot satisfy the wait.
    EXPECT_TRUE(daemon_.program().wait_for_line(
        fmt::format("corvanta_daemon::bridge: Screenshot analysis failed: {}", c.text), Daemon::kWait))
        << daemon_.program().output();
  }
}

TEST_F(OneShotCalls, AProviderNameThatWouldLeaveItsRouteIsRefusedUnsent) {
  // Every path below "/" gets a successful answer, so a request that slipped out would be answered
  // and counted wherever its altered path led.
  gateway_.route_prefix("", "/", [](const testkit::HttpRequest&) { return HttpResponse::json(200, "{}"); });
  // The provider name becomes part of the request path. "../" would climb out of the route, "/"
  // would add a segment and "?" would start a query. The space and the empty name are refused as
  // well, and the last one fails for its length alone, as its 65 characters are plain letters.
  const std::vector<std::string> providers = {"../v1/balance", "a/b", "x?y", "a b", "", std::string(65, 'p')};
  for (const std::string& provider : providers) {
    SCOPED_TRACE(provider);
    // The name is pasted into the JSON text without escaping, which works because none of these
    // names holds a quote or a backslash.
    EXPECT_EQ(shown(ask("QuickChat", R"({"prompt":"p","provider":")" + provider + R"("})")),
              fmt::format("400 Invalid provider: {} false", provider));
  }
  EXPECT_EQ(gateway_.request_count(), 0u);
}

TEST_F(OneShotCalls, AComparisonGetsAFreshIdAndNoEvent) {
  // The subscription comes first, so that an event caused by a comparison would be delivered to
  // this connection and be noticed below.
  ask("Subscribe", R"({"channels":[{"channel":"System"}]})");
  std::set<std::string> ids;
  // The first and third requests are identical and still have to get different ids, so an id
  // cannot be derived from the request. The second names two models, yet its result list is empty
  // like the others.
  for (const char* data : {R"({"session_id":"s","prompt":"p","models":[]})",
                           R"({"session_id":"s","prompt":"p","models":[{"provider":"openai","model":"gpt-4o"},)"
                           R"({"provider":"anthropic","model":"claude"}]})",
                           R"({"session_id":"s","prompt":"p","models":[]})"}) {
    const auto r = ask("CompareModels", data);
    const auto* d = protocol::record_of<ResponseKind::Data>(r);
    ASSERT_NE(d, nullptr) << shown(r);
    const std::string id = d->data.find("comparison_id")->as_string();
    EXPECT_EQ(json::to_string(d->data), R"({"comparison_id":")" + id + R"(","results":[]})");
    // A UUID in text form has 32 hex digits and 4 hyphens. Its version digit follows the groups of
    // 8 and 4 and their hyphens, at index 8 + 1 + 4 + 1 = 14. The length is asserted first because
    // the next check reads that index.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(gateway_.request_count(), 0u);
  // the first event after the comparisons is the one this report sends; only
  // the speech engine's status, which start-up sends once the engine has
  // loaded (late on a busy machine), may come before it
  ask("WorkflowResult", R"({"request_id":"wfr-1","success":true,"output":"o"})");
  // Reads events until one is not the status event allowed above. An event sent by a comparison
  // would come before the report's own and fail the kind check; if no event arrives, the assertion
  // ends the loop.
  for (;;) {
    const auto event = daemon_.next_event(*ws_);
    ASSERT_TRUE(event);
    const auto kind = std::get<protocol::WsEvent>(event->payload).kind;
    if (kind == protocol::EventKind::KokoroStatusChanged) continue;
    EXPECT_EQ(kind, protocol::EventKind::WorkflowResultReceived);
    break;
  }
}

// The base constructor already starts the daemon with its token in the environment, so a test body
// would be too late to change it. A derived fixture passes a different token up instead.
class OneShotCallsSignedOut : public OneShotCalls {
 protected:
  OneShotCallsSignedOut() : OneShotCalls("") {}
};

// The missing token is reported inside each call's usual 502, with the same prefixes as gateway
// failures and marked recoverable, although the gateway was never contacted.
TEST_F(OneShotCallsSignedOut, WithoutATokenNothingIsSent) {
  const std::string not_signed_in = "Not authenticated - call set_auth_token first";
  EXPECT_EQ(shown(ask("QuickChat", R"({"prompt":"p"})")), fmt::format("502 Quick chat failed: {} true", not_signed_in));
  EXPECT_EQ(shown(ask("AnalyzeScreenshot", R"({"session_id":"s","image_base64":"iVBO"})")),
            fmt::format("502 Screenshot analysis failed: {} true", not_signed_in));
  EXPECT_EQ(gateway_.request_count(), 0u);
}

}  // namespace
}  // namespace corvanta::daemon::gateway_requests
