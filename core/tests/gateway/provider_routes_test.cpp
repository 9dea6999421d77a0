// The provider names that may stand in a gateway path, the routes made of
// them, and the readers that find the text of a one-shot model answer.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "corvanta/gateway/gateway_client.h"
#include "corvanta/gateway/provider_routes.h"
#include "corvanta/json/parse.h"
#include "corvanta/testkit/http_server.h"

namespace corvanta::gateway {
namespace {

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Accepted names in the table have 1 to 64 characters made of letters, digits, dot, underscore and
// hyphen; "." and ".." are refused because they are path steps. The ending depends on the exact
// name, with chat completions for names that have no route of their own.
TEST(GatewayProviders, OnlyPlainNamesMakeARoute) {
  struct Case {
    std::string provider;
    std::optional<std::string> route;
  };
  // The edges are paired: 64 letters pass and 65 don't, "..." passes and ".." doesn't. The é is
  // given as its two UTF-8 bytes, neither of them a plain letter. The last case passes its length,
  // 3, so that the NUL byte is part of the name; without it the string would end at "a", which is
  // valid.
  const Case cases[] = {
      {"anthropic", "anthropic/v1/messages"},
      {"google", "google/v1/generateContent"},
      {"openai", "openai/v1/chat/completions"},
      {"Anthropic", "Anthropic/v1/chat/completions"},
      {"x.ai_2-b", "x.ai_2-b/v1/chat/completions"},
      {"...", ".../v1/chat/completions"},
      {std::string(64, 'a'), std::string(64, 'a') + "/v1/chat/completions"},
      {std::string(65, 'a'), std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"../v1/balance", std::nullopt},
      {"a/b", std::nullopt},
      {"x?y", std::nullopt},
      {"a b", std::nullopt},
      {"a%2F", std::nullopt},
      {"a#b", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(provider_route(c.provider), c.route);
    // Both functions must draw the same line: a name is valid exactly when it yields a route.
    EXPECT_EQ(is_valid_provider(c.provider), c.route.has_value());
  }
}

TEST(GatewayProviders, AProxiedRequestWithABadProviderIsRefusedUnsent) {
  testkit::HttpServer server;
  // This server would accept any path, so a bad name that got through would be counted and not
  // lost as an unknown route.
  server.route_prefix("", "/", [](const testkit::HttpRequest&) { return testkit::HttpResponse::json(200, "{}"); });
  GatewayClient client(server.url(), "admin");
  for (const std::string provider : {"../v1/balance", "a/b", "x?y", ""}) {
    SCOPED_TRACE(provider);
    try {
      client.proxy_provider_request(provider, parse("{}"));
      // Reached only if no exception was thrown. It records the failure but doesn't leave the
      // test, so the remaining names are still tried.
      ADD_FAILURE() << "sent";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid provider: " + provider);
    }
  }
  EXPECT_EQ(server.request_count(), 0u);
  // A good name sent through the same client and server shows that the zero above came from the
  // refusal and not from a setup that can't send.
  client.proxy_provider_request("groq", parse("{}"));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v1/groq/v1/chat/completions");
}

// The readers in the order the one-shot calls try them.
std::optional<std::string> answer_text(const json::Value& answer) {
  // Each later reader is given the text found so far and looks into the answer only when there is
  // none. Content blocks therefore come before the choices, and reasoning is the last resort.
  std::optional<std::string> text = extract_anthropic_text(answer.find_last("content"));
  text = extract_openai_message_content(std::move(text), answer);
  return extract_openai_reasoning_content(std::move(text), answer);
}

TEST(GatewayAnswerReaders, FindTheTextOfEachAnswerShape) {
  struct Case {
    const char* what;
    const char* answer;
    std::optional<std::string> anthropic;  // the first reader alone
    std::optional<std::string> any;        // all three in order
  };
  // Empty text is treated differently by the readers. An empty text block counts as found, so the
  // "c" in the choices isn't used, while an empty content in a choice is passed over and the
  // reasoning "r" is taken. If that is empty too, there is no text at all.
  const Case cases[] = {
      {"text after a block of another type",
       R"({"content":[{"type":"tool_use","id":"t"},{"type":"text","text":"hi"}]})", "hi", "hi"},
      {"an empty first text wins",
       R"({"content":[{"type":"text","text":""},{"type":"text","text":"b"}],)"
       R"("choices":[{"message":{"content":"c"}}]})",
       "", ""},
      {"malformed blocks are passed over",
       R"({"content":[7,{"type":"text"},{"type":"text","text":5},{"type":["text"],"text":"x"},{"type":"text","text":"ok"}]})",
       "ok", "ok"},
      {"content that is no array", R"({"content":"hi","choices":[{"message":{"content":"c"}}]})", std::nullopt, "c"},
      {"choices content", R"({"choices":[{"message":{"content":"c","reasoning_content":"r"}}]})", std::nullopt, "c"},
      {"empty content with reasoning", R"({"choices":[{"message":{"content":"","reasoning_content":"r"}}]})",
       std::nullopt, "r"},
      {"null content with empty reasoning", R"({"choices":[{"message":{"content":null,"reasoning_content":""}}]})",
       std::nullopt, std::nullopt},
      {"only the first choice counts", R"({"choices":[{"message":{}},{"message":{"content":"second"}}]})", std::nullopt,
       std::nullopt},
      {"empty choices", R"({"choices":[]})", std::nullopt, std::nullopt},
      {"a message that is no object", R"({"choices":[{"message":"c"}]})", std::nullopt, std::nullopt},
      {"an answer that is no object", R"([{"type":"text","text":"x"}])", std::nullopt, std::nullopt},
      {"only non-text blocks", R"({"content":[{"type":"image"}]})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json::Value answer = parse(c.answer);
    EXPECT_EQ(extract_anthropic_text(answer.find_last("content")), c.anthropic);
    EXPECT_EQ(answer_text(answer), c.any);
  }
  // a text found earlier is kept by the later readers
  const json::Value openai = parse(R"({"choices":[{"message":{"content":"c"}}]})");
  EXPECT_EQ(extract_openai_message_content(std::string("kept"), openai), "kept");
  // An empty text handed in counts as found, so it comes back as an empty string and not as an
  // absent value.
  EXPECT_EQ(extract_openai_reasoning_content(std::string(""), openai), "");
  EXPECT_EQ(extract_anthropic_text(nullptr), std::nullopt);
}

}  // namespace
}  // namespace corvanta::gateway
