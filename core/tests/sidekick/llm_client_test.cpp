/*
 * Checks the LLM client's request bodies, answer parsing, error texts, fallback rules and
 * streaming in the Anthropic and OpenAI wire formats. The codec tests call free functions on
 * literal JSON and touch no network. The fixture tests register routes on a local HTTP server, aim
 * a client's base_url at it and block on the client's coroutines; primary and fallback providers
 * share that server and differ by path prefix. Streamed calls write into a bounded queue that is
 * drained beside them, so a test gets the events as well as the final error. Expected JSON is
 * compared as text with its keys in alphabetical order.
 */
#include "corvanta/sidekick/llm_client.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <thread>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::sidekick::llm_client {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;
using testkit::HttpStream;

// Unwraps the result at once, so it is meant for input known to be valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// One list holding the shapes that the two formats treat differently: several system messages,
// plain text and blocks, a call with its failed result, a Tool message and an empty block list.
// The call's input is written with "path" before "a" so that the expected bodies also show the
// keys being sorted.
std::vector<LlmMessage> conversation() {
  return {
      {Role::System, std::string("first system")},
      {Role::User, std::string("hi")},
      {Role::System, std::vector<ContentBlock>{ToolUseBlock{"x", "y", json::Object{}}}},  // no text: ignored
      {Role::System, std::vector<ContentBlock>{TextBlock{"be brief"}}},
      {Role::Assistant, std::vector<ContentBlock>{TextBlock{"let me look"},
                                                  ToolUseBlock{"c1", "read_file", parse(R"({"path":"src","a":1})")}}},
      {Role::User, std::vector<ContentBlock>{ToolResultBlock{"c1", "no such file", true}}},
      {Role::Tool, std::string("plain tool text")},
      {Role::User, std::vector<ContentBlock>{}},
  };
}

// The schema's keys are deliberately out of alphabetical order here; the expected texts have
// properties, required, type.
std::vector<LlmToolDef> catalogue() {
  return {{"read_file", "Read a file",
           parse(R"({"type":"object","required":["path"],"properties":{"path":{"type":"string"}}})")}};
}

TEST(SidekickLlmCodecs, RequestBodiesOfBothFormats) {
  // System messages leave the list and the last one with text wins: "be brief" replaces "first
  // system". A Tool message is sent with the role "user", and an empty block list stays as an
  // empty content array. The temperature must print as 0.3, although 0.3f widened to double is
  // about 0.3000000119.
  EXPECT_EQ(
      anthropic_request_body("claude-x", 1024, 0.3f, conversation(), catalogue(), true),
      R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"},{"content":[{"text":"let me look","type":"text"},)"
      R"({"id":"c1","input":{"a":1,"path":"src"},"name":"read_file","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":"no such file","is_error":true,"tool_use_id":"c1","type":"tool_result"}],"role":"user"},)"
      R"({"content":"plain tool text","role":"user"},{"content":[],"role":"user"}],"model":"claude-x","stream":true,)"
      R"("system":"be brief","temperature":0.3,"tools":[{"description":"Read a file","input_schema":{"properties":)"
      R"({"path":{"type":"string"}},"required":["path"],"type":"object"},"name":"read_file"}]})");
  // Here system messages keep their place in the list, and the tool use inside a system message
  // goes out as an assistant call. Arguments are a string holding JSON, hence the escaped quotes.
  // A tool result becomes a "tool" message tied to its call by tool_call_id, without the error
  // flag. The empty user message is left out, as are the keys for no temperature, no tools and no
  // streaming.
  EXPECT_EQ(
      openai_request_body("gpt-4o", 512, std::nullopt, conversation(), {}, false),
      R"({"max_tokens":512,"messages":[{"content":"first system","role":"system"},{"content":"hi","role":"user"},)"
      R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"y"},"id":"x","type":"function"}]},)"
      R"({"content":"be brief","role":"system"},)"
      R"({"content":"let me look","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1,\"path\":\"src\"}",)"
      R"("name":"read_file"},"id":"c1","type":"function"}]},{"content":"no such file","role":"tool","tool_call_id":"c1"},)"
      R"({"content":"plain tool text","role":"tool"}],"model":"gpt-4o"})");
  // The same definition as in the Anthropic body, but wrapped in a "function" object and with the
  // schema under "parameters" instead of "input_schema".
  EXPECT_EQ(json::to_string(openai_tools_json(catalogue())),
            R"([{"function":{"description":"Read a file","name":"read_file","parameters":{"properties":{"path":)"
            R"({"type":"string"}},"required":["path"],"type":"object"}},"type":"function"}])");
  // a temperature that is not a number is sent as null
  EXPECT_NE(
      anthropic_request_body("m", 1, std::numeric_limits<float>::quiet_NaN(), {}, {}, false).find(R"("temperature":null)"),
      std::string::npos);
}

TEST(SidekickLlmCodecs, ErrorTextsAndRetryability) {
  struct Case {
    LlmError error;
    std::string text;
    bool retryable;
  };
  // Among API errors, 429 and 503 are retryable while 400 and 499 are not; 499 sits just below the
  // 5xx range. The combined error is not retryable even when its primary error, here a network
  // timeout, would be by itself.
  const Case cases[] = {
      {LlmError::network("timeout"), "Network error: timeout", true},
      {LlmError::api(503, "overloaded"), "API error (503): overloaded", true},
      {LlmError::api(429, "slow down"), "API error (429): slow down", true},
      {LlmError::api(499, "x"), "API error (499): x", false},
      {LlmError::api(400, "bad"), "API error (400): bad", false},
      {LlmError::parse("bad"), "Parse error: bad", false},
      {LlmError::rate_limited(std::nullopt), "Rate limited", true},
      {LlmError::rate_limited(2000), "Rate limited (retry after 2000ms)", true},
      {LlmError::all_providers_failed(LlmError::network("timeout"), 1),
       "All providers failed (primary: Network error: timeout, 1 fallback(s) tried)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_llm_error(c.error), c.text);
    EXPECT_EQ(is_retryable(c.error), c.retryable) << c.text;
  }
  struct Retry {
    std::string header;
    std::optional<std::uint64_t> ms;
  };
  // The header is read as whole seconds and returned in milliseconds; a leading plus is accepted,
  // while a sign below zero, a fraction, an empty value or a date gives no delay. The largest
  // 64-bit value is 18446744073709551615, so 18446744073709551 seconds still fits after
  // multiplying by 1000 and one second more does not.
  const Retry retries[] = {{"7", 7000},
                           {"+7", 7000},
                           {"7.5", std::nullopt},
                           {"-7", std::nullopt},
                           {"", std::nullopt},
                           {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
                           {"18446744073709551", 18446744073709551000ull},
                           // seconds that fit 64 bits but whose milliseconds do not
                           {"18446744073709552", std::nullopt},
                           {"99999999999999999999", std::nullopt}};
  for (const Retry& r : retries) EXPECT_EQ(parse_retry_after(r.header), r.ms) << r.header;
}

TEST(SidekickLlmCodecs, ReadingWholeAnswers) {
  // Leaves out the model, the call's input and the last block's text, and gives two counts that
  // are not whole non-negative numbers. Parsing has to go on regardless of each.
  const LlmResponse a = parse_anthropic_response(parse(
      R"({"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"Hello"},{"type":"tool_use","id":"t1","name":"git_log"},)"
      R"({"type":"text"}],"stop_reason":"tool_use","usage":{"input_tokens":-5,"output_tokens":7,"cache_read_input_tokens":12.5,)"
      R"("cache_creation_input_tokens":3}})"));
  EXPECT_EQ(a.model, "unknown");
  EXPECT_EQ(a.stop_reason, StopReason::ToolUse);
  // The order is input, output, cache read, cache creation. The -5 and the 12.5 both read as 0
  // instead of being clamped or rounded in some other way.
  EXPECT_EQ(a.usage, (TokenUsage{0, 7, 0, 3}));
  // The thinking block and the text block without text are dropped, which leaves two of the four.
  ASSERT_EQ(a.content.size(), 2u);
  EXPECT_EQ(std::get<TextBlock>(a.content[0]).text, "Hello");
  // A call without input is kept with a default json::Value, not with an empty object.
  EXPECT_EQ(std::get<ToolUseBlock>(a.content[1]), (ToolUseBlock{"t1", "git_log", json::Value()}));
  // Even a top-level array gives a response filled with defaults; this reader has no error result,
  // unlike the OpenAI one below.
  EXPECT_EQ(parse_anthropic_response(parse("[1]")).model, "unknown");
  // Matching is case-sensitive, and a name that is not recognised gives no reason instead of a
  // default one.
  EXPECT_EQ(parse_stop_reason("End_turn"), std::nullopt);
  EXPECT_EQ(parse_stop_reason("content_filter"), std::nullopt);

  const auto o = parse_openai_response(
      parse(R"({"choices":[{"finish_reason":"tool_calls","message":{"content":"Hi","reasoning_content":"plan",)"
            R"("tool_calls":[{"function":{"name":"grep","arguments":"{\"pattern\":"}}]}}],)"
            R"("usage":{"prompt_tokens":10,"completion_tokens":4},"model":"ignored"})"),
      "gpt-4o");
  // std::get throws if the variant holds the error, so an unexpected failure ends the test here.
  const auto& r = std::get<LlmResponse>(o);
  // The model is the one passed in by the caller, not the "ignored" named in the answer.
  EXPECT_EQ(r.model, "gpt-4o");
  // Reasoning is put in front of the content inside think tags, in the same text block, which is
  // why the call is found at index 1 below.
  EXPECT_EQ(r.text(), "<think>plan</think>Hi");
  EXPECT_EQ(r.usage, (TokenUsage{10, 4, 0, 0}));
  // arguments cut off mid-object and a missing id
  EXPECT_EQ(std::get<ToolUseBlock>(r.content[1]), (ToolUseBlock{"", "grep", json::Object{}}));
  // An answer with no choices is an error, not an empty response.
  const auto none = parse_openai_response(parse(R"({"choices":[]})"), "m");
  EXPECT_EQ(format_llm_error(std::get<LlmError>(none)), "Parse error: No choices in response");
}

// A provider stand-in speaking both wire formats, and a client aimed at it.
class SidekickLlmClient : public ::testing::Test {
 protected:
  // The runtime must be started before a test blocks on it. The default client speaks the
  // Anthropic format and has no fallbacks; tests change it or a copy of it to reach another
  // provider.
  SidekickLlmClient() {
    rt_.start();
    client_.provider = LlmProviderKind::anthropic();
    client_.model = "claude-sonnet-4-5";
    client_.api_key = "sk-ant";
    client_.base_url = server_.url();
    client_.max_tokens = 100;
  }

  // Runs the coroutine on rt_ while the test thread blocks, then hands back its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime::block_on(rt_, std::move(task));
  }

  // The temporary arguments live until the end of the full expression, and run blocks within it,
  // so they outlast the coroutine. Storing the awaitable and running it in a later statement would
  // end them too early.
  LlmClient::CompleteResult complete(const LlmClient& client) {
    return run(client.complete_with_fallback({{Role::User, std::string("hi")}}, {}));
  }

  // The events of a streamed call, and its outcome.
  std::pair<std::vector<LlmStreamEvent>, std::optional<LlmError>> stream(const LlmClient& client,
                                                                         runtime::CancellationToken cancel = {}) {
    // The captures live in the lambda object and not in the coroutine frame. The object is a
    // temporary that lasts until run returns, so the references stay valid for the whole call.
    return run([&]() -> asio::awaitable<std::pair<std::vector<LlmStreamEvent>, std::optional<LlmError>>> {
      // Room for two events is less than these streams produce (the OpenAI test yields eight), so
      // the call has to wait for the drain. Awaiting the call before draining would never finish.
      auto [tx, rx] = runtime::make_bounded_queue<LlmStreamEvent>(2);
      std::optional<LlmError> outcome;
      std::vector<LlmStreamEvent> events;
      // the call runs beside the drain, as a turn runs it: a full queue holds it back
      const std::vector<LlmMessage> messages{{Role::User, std::string("hi")}};
      const std::vector<LlmToolDef> tools;
      auto call = [&](StreamSender sender) -> asio::awaitable<void> {
        outcome = co_await client.stream_with_fallback(messages, tools, std::move(sender), cancel);
      };
      // Ends at the first empty result from recv. The sender is moved into the call, so this scope
      // keeps none of its own that could hold the queue open.
      auto drain = [&]() -> asio::awaitable<void> {
        while (auto e = co_await rx.recv()) events.push_back(std::move(*e));
      };
      // && runs the two coroutines concurrently and completes when both have, so outcome is set
      // and events is complete before the pair is built.
      auto both = call(std::move(tx)) && drain();
      co_await std::move(both);
      co_return std::make_pair(std::move(events), std::move(outcome));
    }());
  }

  // Serves `body` as the stream of `path`, one byte per chunk.
  void serve_bytewise(const std::string& path, std::string body) {
    // The handler captures body by value because it runs after this function has returned. A
    // failed send means the connection is gone, so it stops there.
    server_.route_stream("POST", path, {{"Content-Type", "text/event-stream"}},
                         [body](const HttpRequest&, HttpStream& out) {
                           for (char c : body)
                             if (!out.send(std::string_view(&c, 1))) return;
                         });
  }

  // Members are built in order of declaration and destroyed in reverse. The proxy variables are
  // therefore cleared before the client exists and until it is gone; a proxy set on the machine
  // could otherwise catch the calls to the local server.
  testkit::ScopedEnv env_[4] = {{"HTTP_PROXY", std::nullopt},
                                {"http_proxy", std::nullopt},
                                {"ALL_PROXY", std::nullopt},
                                {"all_proxy", std::nullopt}};
  HttpServer server_;
  LlmClient client_;
  // Declared last so that it is destroyed first, while the client and server used by its
  // coroutines still exist.
  runtime::Runtime rt_{2};
};

TEST_F(SidekickLlmClient, WholeAnswersOfBothFormatsWithTheirHeaders) {
  server_.route("POST", "/v1/messages",
                HttpResponse::json(200, R"({"model":"claude-sonnet-4-5","content":[{"type":"text","text":"Hello"}],)"
                                        R"("stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})"));
  server_.route("POST", "/compat/chat/completions",
                HttpResponse::json(200, R"({"choices":[{"message":{"content":"Hi"},"finish_reason":"stop"}]})"));
  const auto a = std::get<LlmResponse>(complete(client_));
  EXPECT_EQ(a.text(), "Hello");
  EXPECT_EQ(a.usage.input_tokens, 3u);

  LlmClient compat = client_;
  // base_url takes precedence over the address inside the custom kind, which is never contacted.
  // Its trailing slash must not be doubled: "/compat/" still reaches "/compat/chat/completions".
  compat.provider = LlmProviderKind::custom("http://unused.invalid");
  compat.base_url = server_.url() + "/compat/";
  compat.model = "local-model";
  const auto o = std::get<LlmResponse>(complete(compat));
  EXPECT_EQ(o.text(), "Hi");
  EXPECT_EQ(o.model, "local-model");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The two formats authenticate differently, and neither may send the other's header: x-api-key
  // with a version header for Anthropic, a bearer token for the OpenAI format.
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-ant");
  EXPECT_EQ(requests[1].header("x-api-key"), std::nullopt);
  EXPECT_EQ(requests[1].body, R"({"max_tokens":100,"messages":[{"content":"hi","role":"user"}],"model":"local-model"})");
}

// An OpenAI-compatible stand-in refuses what such providers refuse: an
// assistant message with calls that is not followed directly by the replies
// to all of its calls.
HttpResponse strict_chat(const HttpRequest& request) {
  const json::Value body = parse(request.body);
  const json::Array& messages = body.find("messages")->as_array();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json::Value* calls = messages[i].find("tool_calls");
    if (calls == nullptr) continue;
    // Replies must come right after the message and in the order of its calls. With calls a and b
    // at index 1, index 2 must answer a and index 3 must answer b. Splitting the calls over two
    // assistant messages would put an assistant message where the reply to a belongs, and the
    // answer would be 400.
    std::size_t next = i + 1;
    for (const json::Value& call : calls->as_array()) {
      const bool answered = next < messages.size() && messages[next].find("role")->as_string() == "tool" &&
                            *messages[next].find("tool_call_id") == *call.find("id");
      if (!answered)
        return HttpResponse::json(400, R"({"error":{"message":"tool_calls must be followed by tool messages"}})");
      ++next;
    }
  }
  return HttpResponse::json(200, R"({"choices":[{"message":{"content":"both read"}}]})");
}

TEST_F(SidekickLlmClient, ATurnWithTwoCallsIsOneAssistantMessage) {
  server_.route("POST", "/chat/completions", strict_chat);
  client_.provider = LlmProviderKind::openai();
  client_.model = "gpt-4o";
  // The results come as two separate user messages; each has to become its own "tool" message,
  // directly after the single assistant message.
  const std::vector<LlmMessage> messages{
      {Role::User, std::string("read both")},
      {Role::Assistant,
       std::vector<ContentBlock>{TextBlock{"reading"}, ToolUseBlock{"a", "read_file", parse(R"({"path":"x"})")},
                                 ToolUseBlock{"b", "read_file", parse(R"({"path":"y"})")}}},
      {Role::User, std::vector<ContentBlock>{ToolResultBlock{"a", "x text", false}}},
      {Role::User, std::vector<ContentBlock>{ToolResultBlock{"b", "y text", false}}},
  };
  const auto result = run(client_.complete_with_fallback(messages, {}));
  // The streamed message is evaluated only when the assertion fails, so std::get then finds the
  // error in the variant.
  ASSERT_TRUE(std::holds_alternative<LlmResponse>(result)) << format_llm_error(std::get<LlmError>(result));
  EXPECT_EQ(std::get<LlmResponse>(result).text(), "both read");
  const json::Value sent = parse(server_.requests().at(0).body);
  // Text that precedes the calls travels in the same message as its content. Index 1 is the
  // assistant message, after the user's.
  EXPECT_EQ(*sent.find("messages")->as_array().at(1).find("content"), json::Value("reading"));
}

TEST_F(SidekickLlmClient, DefaultHostsComeFromTheOriginSettings) {
  server_.route("POST", "/api/v1/chat/completions",
                HttpResponse::json(200, R"({"choices":[{"message":{"content":"routed"}}]})"));
  // The setting holds only the origin; the client adds "/api/v1/chat/completions" itself.
  testkit::ScopedEnv origin{"OPENROUTER_BASE_URL", server_.url()};
  LlmClient router = client_;
  router.provider = LlmProviderKind::openrouter();
  router.base_url = "http://127.0.0.1:9";  // an OpenRouter provider's own base is never used
  EXPECT_EQ(std::get<LlmResponse>(complete(router)).text(), "routed");
  EXPECT_EQ(endpoint_base(LlmProviderKind::google(), std::nullopt),
            "https://generativelanguage.googleapis.com/v1beta/openai");
  EXPECT_EQ(endpoint_base(LlmProviderKind::openai(), std::nullopt), "https://api.openai.com/v1");
  EXPECT_EQ(provider_display(LlmProviderKind::custom("http://h")), R"(Custom { base_url: "http://h" })");
}

TEST_F(SidekickLlmClient, StatusesAndTheFallbackChain) {
  // Builds a 429 answer that differs only in its Retry-After value.
  const auto with_retry = [](std::string value) {
    return HttpResponse{429, {{"Retry-After", std::move(value)}, {"Content-Type", "application/json"}}, "{}"};
  };
  server_.route("POST", "/r7/v1/messages", with_retry("7"));
  server_.route("POST", "/rdate/v1/messages", with_retry("Wed, 21 Oct 2026 07:28:00 GMT"));
  server_.route("POST", "/bad/v1/messages", HttpResponse::json(400, R"({"error":{"message":"messages: required"}})"));
  server_.route("POST", "/nomsg/v1/messages", HttpResponse::json(400, R"({"error":{"type":"x"}})"));
  server_.route("POST", "/html/v1/messages", HttpResponse::text(502, "<html>bad gateway</html>"));
  // an error answer is read for its message whatever the limit of answers
  testkit::ScopedEnv limit{"CORVANTA_API_MAX_BODY_BYTES", "4096"};
  server_.route("POST", "/big/v1/messages",
                HttpResponse::json(500, R"({"error":{"message":"boom"},"trace":")" + std::string(8000, 'x') + "\"}"));
  server_.route("POST", "/down/v1/messages", HttpResponse::json(503, R"({"error":{"message":"overloaded"}})"));
  server_.route("POST", "/fail/v1/messages", HttpResponse::json(500, R"({"error":{"message":"boom"}})"));
  server_.route("POST", "/good/chat/completions",
                HttpResponse::json(200, R"({"choices":[{"message":{"content":"from fallback"}}]})"));
  server_.route("POST", "/refuse/chat/completions", HttpResponse::json(400, R"({"error":{"message":"no"}})"));

  const LlmProviderConfig good{"gpt-4o", "sk-o", server_.url() + "/good", LlmProviderKind::openai()};
  const LlmProviderConfig refuse{"gpt-4o", "sk-o", server_.url() + "/refuse", LlmProviderKind::openai()};
  struct Case {
    std::string path;
    std::vector<LlmProviderConfig> fallbacks;
    std::string outcome;  // the answer's text or the error's
    // Requests expected beyond the primary's own.
    std::size_t fallback_requests;
  };
  // Without fallbacks the primary's own error comes back; the combined text appears only once
  // fallbacks were tried and failed too. In the /fail case the first fallback answers 400, which
  // from a primary would end the call, yet the second is still asked, hence 2 requests.
  const Case cases[] = {
      {"/r7", {}, "Rate limited (retry after 7000ms)", 0},
      {"/rdate", {}, "Rate limited", 0},
      {"/bad", {good}, "API error (400): messages: required", 0},  // not retryable: no fallback
      {"/nomsg", {}, "API error (400): Unknown API error", 0},
      {"/html", {}, "API error (502): Unknown API error", 0},
      {"/html", {good}, "from fallback", 1},  // a proxy's page is the provider's failure: the fallback answers
      {"/big", {}, "API error (500): boom", 0},
      {"/down", {good}, "from fallback", 1},
      {"/fail", {refuse, refuse}, "All providers failed (primary: API error (500): boom, 2 fallback(s) tried)", 2},
      {"/closed", {}, "Network error", 0},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one case's address and fallbacks do not carry over to
    // the next.
    LlmClient client = client_;
    client.base_url = c.path == "/closed" ? "http://127.0.0.1:9" : server_.url() + c.path;
    client.fallbacks = c.fallbacks;
    // The server counts over the whole test, so each case compares against the count before it.
    const std::size_t before = server_.request_count();
    const auto result = complete(client);
    const std::string outcome = std::holds_alternative<LlmResponse>(result)
                                    ? std::get<LlmResponse>(result).text()
                                    : format_llm_error(std::get<LlmError>(result));
    // Only the start is compared, because the detail after "Network error" for a refused
    // connection depends on the system.
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.path << ": " << outcome;
    // A provider is asked once: a retryable failure moves on to the next provider and does not
    // repeat the request. The closed port is not our server's, so it counts 0.
    const std::size_t primary_requests = c.path == "/closed" ? 0 : 1;
    EXPECT_EQ(server_.request_count() - before, primary_requests + c.fallback_requests) << c.path;
  }
}

// An Anthropic stream cut into single bytes: inside "data: ", inside a
// two-byte character, inside a tool input's key.
TEST_F(SidekickLlmClient, AnthropicStreamReadWholeFromSingleBytes) {
  // The keep-alive comment, the [DONE] marker and the data that is not JSON must all be skipped
  // without ending the stream. The final delta lacks the blank line that completes an event, so it
  // is never delivered.
  serve_bytewise(
      "/v1/messages",
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"usage":{"input_tokens":12,"cache_read_input_tokens":4}}})"
      "\n\n: keep-alive comment\n\n"
      R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"Grüße"}})"
      "\n\ndata: [DONE]\n\ndata: not json\n\n"
      R"(data: {"type":"content_block_start","content_block":{"type":"tool_use","id":"tu1","name":"read_file"}})"
      "\n\n"
      R"(data: {"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"pa"}})"
      "\n\n"
      R"(data: {"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"th\":\"a.txt\"}"}})"
      "\n\n"
      R"(data: {"type":"content_block_stop"})"
      "\n\n"
      R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})"
      "\n\n"
      R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"lost: no blank line"}})");
  client_.stream = true;
  auto [events, outcome] = stream(client_);
  EXPECT_EQ(outcome, std::nullopt);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<stream_event::TextDelta>(events[0]).text, "Grüße");
  // The input arrives as two fragments, {"pa and th":"a.txt"}, neither of which is valid JSON
  // alone. They are joined, and the call is sent as one event.
  EXPECT_EQ(std::get<ToolUseBlock>(events[1]), (ToolUseBlock{"tu1", "read_file", parse(R"({"path":"a.txt"})")}));
  const auto& done = std::get<stream_event::Done>(events[2]);
  // Counts are merged from two events: 12 input and 4 cache read from message_start, 9 output from
  // message_delta. The later event must not reset the earlier counts.
  EXPECT_EQ(done.usage, (TokenUsage{12, 9, 4, 0}));
  EXPECT_EQ(done.stop_reason, StopReason::ToolUse);
  // The stream names no model, so the client's own is reported.
  EXPECT_EQ(done.model, "claude-sonnet-4-5");
  const auto body = parse(server_.requests().at(0).body);
  EXPECT_EQ(*body.find("stream"), json::Value(true));
}

TEST_F(SidekickLlmClient, OpenAiStreamWithReasoningAndToolCallsOutOfOrder) {
  // Call fragments are matched by index alone: the second piece for index 1 has neither id nor
  // name, and completes {"cou to {"count":3}. The usage comes in a chunk without choices after the
  // finish reason, so reading must not stop at that reason.
  serve_bytewise(
      "/chat/completions",
      R"(data: {"choices":[{"delta":{"reasoning_content":"think "}}]})"
      "\n\n"
      R"(data: {"choices":[{"delta":{"reasoning_content":"more"}}]})"
      "\n\n"
      R"(data: {"choices":[{"delta":{"content":"Answer"}}]})"
      "\n\n"
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"git_log","arguments":"{\"cou"}}]}}]})"
      "\n\n"
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"git_status","arguments":""}},{"index":2,"id":"c"}]}}]})"
      "\n\n"
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"nt\":3}"}}]},"finish_reason":"tool_calls"}]})"
      "\n\n"
      R"(data: {"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":5}})"
      "\n\n"
      "data: [DONE]\n\n");
  client_.provider = LlmProviderKind::openai();
  client_.model = "gpt-4o";
  auto [events, outcome] = stream(client_);
  EXPECT_EQ(outcome, std::nullopt);
  std::vector<std::string> texts;
  // A call whose arguments stay empty, like git_status, gets an empty object as its input.
  std::vector<ToolUseBlock> uses;
  for (const auto& e : events) {
    if (const auto* t = std::get_if<stream_event::TextDelta>(&e)) texts.push_back(t->text);
    if (const auto* u = std::get_if<ToolUseBlock>(&e)) uses.push_back(*u);
  }
  // The opening tag is sent as its own event before the first reasoning piece, and the closing tag
  // before the first piece of content.
  EXPECT_EQ(texts, (std::vector<std::string>{"<think>", "think ", "more", "</think>", "Answer"}));
  // index order; the entry that never got a name is not sent
  EXPECT_EQ(uses,
            (std::vector<ToolUseBlock>{{"a", "git_status", json::Object{}}, {"b", "git_log", parse(R"({"count":3})")}}));
  // Done has to be the last event, after the collected calls.
  const auto& done = std::get<stream_event::Done>(events.back());
  EXPECT_EQ(done.usage, (TokenUsage{20, 5, 0, 0}));
  EXPECT_EQ(done.stop_reason, StopReason::ToolUse);
}

TEST_F(SidekickLlmClient, AStreamThatFailsMidwayFallsBackAndSaysSo) {
  // an overloaded stream after some text, then a good fallback
  server_.route_stream(
      "POST", "/v1/messages", {{"Content-Type", "text/event-stream"}}, [](const HttpRequest&, HttpStream& out) {
        out.send(R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"partial"}})"
                 "\n\n");
        out.send(
            "event: error\n"
            R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"
            "\n\n");
      });
  server_.route("POST", "/bad/v1/messages", HttpResponse::text(502, "not json"));
  // This stream has neither a finish reason nor a [DONE] marker; the end of the body is enough to
  // produce Done.
  serve_bytewise("/fb/chat/completions", R"(data: {"choices":[{"delta":{"content":"whole"}}]})"
                                         "\n\n");
  client_.stream = true;
  client_.fallbacks = {{"gpt-4o-mini", "sk-o", server_.url() + "/fb", LlmProviderKind::openai()}};
  auto [events, outcome] = stream(client_);
  // The primary's failure is not the outcome once a fallback has answered; it shows only in the
  // Fallback event.
  EXPECT_EQ(outcome, std::nullopt);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<stream_event::TextDelta>(events[0]).text, "partial");
  // Text already sent cannot be taken back. The event falls between "partial" and "whole", so a
  // reader can tell the abandoned text from the new answer.
  const auto& fb = std::get<stream_event::Fallback>(events[1]);
  EXPECT_EQ(fb.failed_provider, "Anthropic");
  EXPECT_EQ(fb.next_provider, "OpenAi");
  // The HTTP status was already 200 when the stream failed, so the error type is turned into a
  // status: overloaded_error becomes 529, which is retryable and lets the fallback run.
  EXPECT_EQ(fb.reason, "API error (529): Overloaded");
  EXPECT_EQ(std::get<stream_event::TextDelta>(events[2]).text, "whole");
  EXPECT_EQ(std::get<stream_event::Done>(events[3]).model, "gpt-4o-mini");

  // a streamed error answer that is not JSON
  LlmClient plain = client_;
  // The copy inherits the fallback, and a 502 would move on to it instead of returning the error
  // checked here.
  plain.fallbacks.clear();
  plain.base_url = server_.url() + "/bad";
  auto [none, error] = stream(plain);
  EXPECT_TRUE(none.empty());
  ASSERT_TRUE(error.has_value());
  // The streamed path uses "API error" when the body has no readable message, where the
  // whole-answer path says "Unknown API error".
  EXPECT_EQ(format_llm_error(*error), "API error (502): API error");
}

TEST_F(SidekickLlmClient, AStreamStopsAtTheBodyLimit) {
  // Set after the client was built, so the test relies on the limit being read when the call is
  // made.
  testkit::ScopedEnv limit{"CORVANTA_API_MAX_BODY_BYTES", "4096"};
  server_.route_stream(
      "POST", "/v1/messages", {{"Content-Type", "text/event-stream"}}, [](const HttpRequest&, HttpStream& out) {
        // a tool's arguments that never end
        out.send(R"(data: {"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"x"}})"
                 "\n\n");
        // The opening event is 94 bytes and each piece 100, so 40 pieces make 4094 and the next
        // one passes 4096. By then only about 320 characters of arguments have been gathered, so
        // the limit has to count the raw body.
        const std::string piece =
            R"(data: {"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"aaaaaaaa"}})"
            "\n\n";
        // Ends only when a send fails, that is, once the client has dropped the connection.
        while (out.send(piece)) {
        }
      });
  auto [events, outcome] = stream(client_);
  // A call is sent only when it is complete, so the unfinished one leaves no event behind.
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(format_llm_error(*outcome), "Network error: response larger than 4096 bytes");
}

TEST_F(SidekickLlmClient, AStreamThatOnlyTricklesEndsAtTheTotalLimit) {
  // a keep-alive byte every 50 ms for four seconds: never silent, never done
  server_.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                       [](const HttpRequest&, HttpStream& out) {
                         // Each round of three sends a colon and two line ends, an empty comment
                         // that yields no event. The 80 steps outlast the one-second limit set
                         // below by about three seconds.
                         for (int i = 0; i < 80; ++i) {
                           if (!out.send(i % 3 == 0 ? ":" : "\n")) return;
                           std::this_thread::sleep_for(std::chrono::milliseconds(50));
                         }
                       });
  // The client is rebuilt from a changed copy of its settings; only the total limit differs, as a
  // limit on silence would not trip on this stream.
  http::Settings settings = client_.http.settings();
  settings.timeouts.total = std::chrono::seconds(1);
  client_.http = http::Client(settings);
  auto [events, outcome] = stream(client_);
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, LlmError::Kind::Network) << format_llm_error(*outcome);
}

TEST_F(SidekickLlmClient, CancellingEndsAHungStream) {
  // A stream steered from the test instead of by a handler; nothing here ends it.
  auto hung = server_.stream("POST", "/v1/messages");
  runtime::CancellationToken cancel;
  // The streamed call blocks the test thread, so another thread has to cancel it. Waiting for the
  // stream to open makes sure that the request is under way and not cancelled before it starts.
  std::thread canceller([&] {
    ASSERT_TRUE(hung->wait_open());
    hung->send(R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})"
               "\n\n");
    cancel.cancel();
  });
  auto [events, outcome] = stream(client_, cancel);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_TRUE(outcome.has_value());
  // Cancelling is reported as a network error. The events are not checked, because whether "a"
  // arrives before the cancel depends on timing.
  EXPECT_EQ(outcome->kind, LlmError::Kind::Network);
}

}  // namespace
}  // namespace corvanta::sidekick::llm_client
