// The provider-API executors against a local server that speaks each
// provider's wire format, with the base-address settings pointed at it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/agent/executors/api_executors.h"
#include "corvanta/agent/executors/executor.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::agent::executors {
namespace {

using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;
using testkit::ScopedEnv;

// Carries the same text and the same token counts, 12 and 3, as the Anthropic answer below, so one
// set of assertions serves both wire formats.
constexpr const char* kOpenAiAnswer =
    R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"hi there"}}],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})";
constexpr const char* kAnthropicAnswer =
    R"({"id":"m1","type":"message","content":[{"type":"text","text":"hi there"}],"usage":{"input_tokens":12,"output_tokens":3}})";

// Every provider origin and key unset or pointed at the server, so that no
// test depends on the machine's environment.
class ApiExecutors : public ::testing::Test {
 protected:
  // The server member is already running its constructor's result here, so its address can go into
  // each base setting. Keys are unset rather than emptied, since some engines treat an empty key
  // differently from a missing one (see AvailabilityTexts).
  ApiExecutors() {
    rt_.start();
    for (const char* base :
         {"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "GROQ_BASE_URL", "DEEPINFRA_BASE_URL", "CEREBRAS_BASE_URL",
          "TOGETHER_BASE_URL", "DEEPSEEK_BASE_URL", "OPENROUTER_BASE_URL", "MISTRAL_BASE_URL", "XAI_BASE_URL",
          "GLM_BASE_URL", "MINIMAX_BASE_URL", "CORVANTA_GATEWAY_URL"}) {
      env_.push_back(std::make_unique<ScopedEnv>(base, server_.url()));
    }
    for (const char* key :
         {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GROQ_API_KEY", "DEEPINFRA_API_KEY", "CEREBRAS_API_KEY",
          "TOGETHER_API_KEY", "TOGETHERAI_API_KEY", "DEEPSEEK_API_KEY", "OPENROUTER_API_KEY", "MISTRAL_API_KEY",
          "XAI_API_KEY", "GROK_API_KEY", "ZAI_API_KEY", "GLM_API_KEY", "ZHIPU_API_KEY", "MINIMAX_API_KEY",
          "MINIMAX_USE_OPENAI", "CORVANTA_WEBSITE_URL", "CORVANTA_API_MAX_BODY_BYTES"}) {
      env_.push_back(std::make_unique<ScopedEnv>(key, std::nullopt));
    }
  }

  // Adds a guard after the constructor's own and keeps it until the fixture is destroyed. A later
  // call with the same name takes over from the earlier one, which HostSettingsMustBeOrigins uses
  // in its loop. For a setting that must end with one loop round, use a local ScopedEnv instead.
  void set(const char* name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  // Blocks the test thread until the execution ends, and lets its exceptions through. The prompt
  // is fixed because the expected request bodies contain "Say hi" literally. A missing system
  // prompt and an empty one are different inputs here.
  ExecutionResult run(const Executor& e, std::optional<std::string> system = std::nullopt,
                      runtime::CancellationToken cancel = {}) {
    return runtime::block_on(rt_, e.execute("Say hi", std::move(system), std::nullopt, cancel));
  }

  // The error message of a run that must fail.
  std::string failure(const Executor& e, std::optional<std::string> system = std::nullopt) {
    // Only ExecutorError is turned into text; any other exception escapes and fails the test.
    // ADD_FAILURE does not stop the function, so an unexpected success is recorded first and then
    // yields an empty string for the caller to compare. Each call sends a new request where the
    // executor gets that far.
    try {
      run(e, std::move(system));
    } catch (const ExecutorError& error) {
      return error.what();
    }
    ADD_FAILURE() << "the run succeeded";
    return {};
  }

  // Members are destroyed in reverse order, so the environment guards go first, then the runtime,
  // and last the server whose address the guards hold.
  HttpServer server_;
  runtime::Runtime rt_{2};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(ApiExecutors, EachEngineSendsItsGoldenRequest) {
  struct Case {
    ExecutorType engine;
    // Set for one case only. An empty value has a meaning too: the TogetherAi case sets
    // TOGETHER_API_KEY to "" and expects the key to come from TOGETHERAI_API_KEY.
    std::vector<std::pair<const char*, const char*>> env;
    std::string path;
    std::string body;
    // header lines that must be there, in this order among themselves
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Shared by the engines that speak the chat-completions format, where the system prompt is the
  // first message. The two Anthropic-format bodies carry it in a separate "system" key instead.
  const std::string sys_user = R"([{"role":"system","content":"Be brief"},{"role":"user","content":"Say hi"}])";
  // Bodies are compared as strings, so key order and number format count as well as the values:
  // MiniMax's Anthropic-format body has its keys in alphabetical order, while AnthropicApi starts
  // with the model. The last two cases show MINIMAX_USE_OPENAI moving one engine to another path
  // and body, with "TRUE" in capitals accepted.
  const std::vector<Case> cases = {
      {ExecutorType::OpenAi,
       {{"OPENAI_API_KEY", "sk-open"}},
       "/v1/chat/completions",
       R"({"model":"gpt-4o","messages":)" + sys_user + R"(,"temperature":0.7,"max_tokens":16384,"stream":false})",
       {{"Authorization", "Bearer sk-open"}, {"Content-Type", "application/json"}}},
      {ExecutorType::Groq,
       {{"GROQ_API_KEY", "gk"}},
       "/openai/v1/chat/completions",
       R"({"model":"llama-3.3-70b-versatile","messages":)" + sys_user +
           R"(,"temperature":0.7,"max_tokens":8192,"stream":false})",
       {{"Authorization", "Bearer gk"}}},
      {ExecutorType::DeepInfra,
       {{"DEEPINFRA_API_KEY", "dk"}},
       "/v1/openai/chat/completions",
       R"({"model":"meta-llama/Llama-3.3-70B-Instruct","messages":)" + sys_user +
           R"(,"temperature":0.7,"max_tokens":4096,"stream":false})",
       {{"Authorization", "Bearer dk"}}},
      {ExecutorType::Cerebras,
       {{"CEREBRAS_API_KEY", "ck"}},
       "/v1/chat/completions",
       R"({"model":"llama-3.3-70b","messages":)" + sys_user + R"(,"temperature":0.7,"max_tokens":8192,"stream":false})",
       {{"Authorization", "Bearer ck"}, {"X-Cerebras-3rd-Party-Integration", "corvanta"}}},
      {ExecutorType::TogetherAi,
       {{"TOGETHER_API_KEY", ""}, {"TOGETHERAI_API_KEY", "alt"}},
       "/v1/chat/completions",
       R"({"model":"meta-llama/Llama-3.3-70B-Instruct-Turbo","messages":)" + sys_user +
           R"(,"temperature":0.7,"max_tokens":4096,"stream":false})",
       {{"Authorization", "Bearer alt"}}},
      {ExecutorType::OpenRouter,
       {{"OPENROUTER_API_KEY", "ok"}, {"CORVANTA_WEBSITE_URL", "https://example.test"}},
       "/api/v1/chat/completions",
       R"({"model":"google/gemini-2.0-flash-001","messages":)" + sys_user +
           R"(,"temperature":0.7,"max_tokens":8192,"stream":false})",
       {{"Authorization", "Bearer ok"}, {"HTTP-Referer", "https://example.test"}, {"X-Title", "Corvanta"}}},
      {ExecutorType::Xai,
       {{"GROK_API_KEY", "xk"}},
       "/v1/chat/completions",
       R"({"model":"grok-2","messages":)" + sys_user + R"(,"temperature":0.7,"max_tokens":8192,"stream":false})",
       {{"Authorization", "Bearer xk"}}},
      {ExecutorType::AnthropicApi,
       {{"ANTHROPIC_API_KEY", "ak"}},
       "/v1/messages",
       R"({"model":"claude-sonnet-4-20250514","messages":[{"role":"user","content":"Say hi"}],"max_tokens":8192,"system":"Be brief","stream":false})",
       {{"x-api-key", "ak"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}}},
      {ExecutorType::Glm,
       {{"GLM_API_KEY", "glk"}},
       "/api/coding/paas/v4/chat/completions",
       R"({"model":"glm-4.7","messages":)" + sys_user + R"(,"temperature":0.7,"max_tokens":4096,"stream":false})",
       {{"Authorization", "Bearer glk"}, {"Content-Type", "application/json"}}},
      {ExecutorType::MiniMax,
       {{"MINIMAX_API_KEY", "mk"}},
       "/anthropic/v1/messages",
       R"({"max_tokens":4096,"messages":[{"content":"Say hi","role":"user"}],"model":"MiniMax-M2.1","system":"Be brief"})",
       {{"Authorization", "Bearer mk"}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}}},
      {ExecutorType::MiniMax,
       {{"MINIMAX_API_KEY", "mk"}, {"MINIMAX_USE_OPENAI", "TRUE"}},
       "/v1/chat/completions",
       R"({"model":"MiniMax-M2.1","messages":)" + sys_user + R"(,"temperature":0.7,"max_tokens":4096,"stream":false})",
       {{"Authorization", "Bearer mk"}}},
  };
  // The path decides the answer format: /v1/messages and /anthropic/v1/messages get the Anthropic
  // answer, and the chat-completions paths get the other. An executor on the wrong path may
  // therefore still get a readable reply, which is why the path is checked separately below.
  server_.route_prefix("POST", "/", [](const HttpRequest& r) {
    const bool messages = r.path.ends_with("/messages");
    return HttpResponse::json(200, messages ? kAnthropicAnswer : kOpenAiAnswer);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(text_form(c.engine)) + " " + c.path);
    // These guards end with the loop round, so no key of one case is left for the next. They are
    // set before the executor is made, so it sees them whether it reads the environment on
    // creation or on execution.
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : c.env) scoped.push_back(std::make_unique<ScopedEnv>(name, value));
    const auto before = server_.request_count();
    const auto executor = create_executor(c.engine, default_executor_config());
    const ExecutionResult r = run(*executor, "Be brief");
    EXPECT_EQ(r.output, "hi there");
    ASSERT_TRUE(r.usage);
    EXPECT_EQ(r.usage->input_tokens, 12u);
    EXPECT_EQ(r.usage->output_tokens, 3u);
    // Exactly one request per run: a retry or an extra probe would fail here. It must be an
    // ASSERT, because the next line takes the last request and would otherwise check an earlier
    // case's.
    ASSERT_EQ(server_.request_count(), before + 1);
    const HttpRequest got = server_.requests().back();
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.body, c.body);
    // Holds the position of the previous expected header. For OpenRouter, Authorization,
    // HTTP-Referer and X-Title must stand at rising positions, while other headers may lie between
    // them.
    std::size_t last = 0;
    for (const auto& [name, value] : c.headers) {
      // The size stands for "not found", which the ASSERT_LT rejects before the index is used.
      // Names are compared with their case, so Content-Type and content-type are different
      // expectations, and with a repeated name the last one counts.
      std::size_t at = got.headers.size();
      for (std::size_t i = 0; i < got.headers.size(); ++i) {
        if (got.headers[i].first == name) at = i;
      }
      ASSERT_LT(at, got.headers.size()) << "no header " << name;
      EXPECT_EQ(got.headers[at].second, value) << name;
      EXPECT_GE(at, last) << name << " out of order";
      last = at;
    }
  }
}

TEST_F(ApiExecutors, GatewayRoutesAndASystemPromptLeftOut) {
  server_.route_prefix("POST", "/", [](const HttpRequest&) { return HttpResponse::json(200, kOpenAiAnswer); });
  struct Case {
    std::optional<std::string> provider;
    std::string path;
  };
  // No provider falls back to the openai path. Provider names are matched with their case:
  // "google" gets its own generateContent path, while "Google" is not recognised, gets the general
  // chat path and keeps its spelling in the address.
  for (const Case& c : std::vector<Case>{{std::nullopt, "/v1/openai/v1/chat/completions"},
                                         {"google", "/v1/google/v1/generateContent"},
                                         {"anthropic", "/v1/anthropic/v1/messages"},
                                         {"Google", "/v1/Google/v1/chat/completions"}}) {
    ExecutorConfig config = default_executor_config();
    // The gateway token comes from the configuration, not from the environment as the other
    // engines' keys do in these tests.
    config.gateway_token = "gw-token";
    config.gateway_provider = c.provider;
    const auto executor = create_executor(ExecutorType::Gateway, config);
    EXPECT_EQ(executor->name(), "Corvanta Gateway");
    run(*executor);
    const HttpRequest got = server_.requests().back();
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.header("Authorization"), "Bearer gw-token");
    // The body is the same chat-completions one on each of the four paths, the google and
    // anthropic ones included; the provider changes only the address. Without a system prompt, the
    // user message is the only one.
    EXPECT_EQ(
        got.body,
        R"({"model":"gpt-4o","messages":[{"role":"user","content":"Say hi"}],"temperature":0.7,"max_tokens":8192,"stream":false})");
  }
  // Anthropic without a system prompt has no "system" key; an empty one is sent
  set("ANTHROPIC_API_KEY", "ak");
  const auto anthropic = create_executor(ExecutorType::AnthropicApi, default_executor_config());
  // The catch-all above would reply in the chat-completions format, which has no content blocks,
  // so the Anthropic executor would report an answer without content. This route gives it one it
  // can read.
  server_.route("POST", "/v1/messages", HttpResponse::json(200, kAnthropicAnswer));
  run(*anthropic);
  EXPECT_EQ(server_.requests().back().body.find("\"system\""), std::string::npos);
  run(*anthropic, "");
  EXPECT_NE(server_.requests().back().body.find(R"("system":"")"), std::string::npos);
}

TEST_F(ApiExecutors, StatusErrorsCarryTheNumberPhraseAndBody) {
  set("OPENAI_API_KEY", "sk");
  set("ANTHROPIC_API_KEY", "ak");
  set("GLM_API_KEY", "gk");
  set("MINIMAX_API_KEY", "mk");
  // Each engine gets a different status, so a mixed-up route would show in the message. 529 has no
  // standard phrase and appears as an unknown code, and the empty body of the 500 leaves the
  // message ending in a colon and a space.
  server_.route("POST", "/v1/chat/completions", HttpResponse::text(401, R"({"error":"bad key"})"));
  server_.route("POST", "/v1/messages", HttpResponse::text(529, "overloaded"));
  server_.route("POST", "/api/coding/paas/v4/chat/completions", HttpResponse::text(429, "slow down"));
  server_.route("POST", "/anthropic/v1/messages", HttpResponse::text(500, ""));
  const auto config = default_executor_config();
  EXPECT_EQ(failure(*create_executor(ExecutorType::OpenAi, config)),
            R"(OpenAI API error (401 Unauthorized): {"error":"bad key"})");
  EXPECT_EQ(failure(*create_executor(ExecutorType::AnthropicApi, config)),
            "Anthropic API error (529 <unknown status code>): overloaded");
  EXPECT_EQ(failure(*create_executor(ExecutorType::Glm, config)), "GLM API error (429 Too Many Requests): slow down");
  // The engine's name in the message follows the endpoint in use: with MINIMAX_USE_OPENAI unset by
  // the fixture, it is the Anthropic one.
  EXPECT_EQ(failure(*create_executor(ExecutorType::MiniMax, config)),
            "MiniMax Anthropic API error (500 Internal Server Error): ");

  // an error body enters the message cut to 4 KiB at a character boundary, marked
  std::string big(4095, 'a');
  big += "\xC3\xA9";  // a two-byte character across the cut
  big += std::string(1000, 'b');
  server_.route("POST", "/v1/chat/completions", HttpResponse::text(400, big));
  const std::string message = failure(*create_executor(ExecutorType::OpenAi, config));
  const std::string prefix = "OpenAI API error (400 Bad Request): ";
  ASSERT_TRUE(message.starts_with(prefix));
  // 4 KiB is 4096 bytes. The two-byte character takes bytes 4096 and 4097, so a cut at the limit
  // would split it and the text ends after 4095 bytes instead. The marker gives the full size:
  // 4095 + 2 + 1000 = 5097.
  EXPECT_EQ(message.substr(prefix.size()), std::string(4095, 'a') + "\u2026 (cut, 5097 bytes)");
}

TEST_F(ApiExecutors, ChatCompletionAnswers) {
  set("OPENAI_API_KEY", "sk");
  const auto executor = create_executor(ExecutorType::OpenAi, default_executor_config());
  struct Case {
    const char* what;
    std::string body;
    std::string output;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> usage;
    std::string error;  // the start of the failure text, else empty
  };
  // Two kinds of failure are told apart. A well-formed answer without message text, such as a null
  // content or a delta alone, is "no content". A wrong shape is a parse error, even when the text
  // itself is there: a prompt_tokens of -1 or 1.5 makes the whole answer fail. A null usage is
  // accepted and means that no usage is reported.
  const std::vector<Case> cases = {
      // an answer without text is a failure, never an empty reply
      {"empty choices", R"({"choices":[]})", "", std::nullopt, "OpenAI answered with no content"},
      {"delta only", R"({"choices":[{"delta":{"content":"x"}}]})", "", std::nullopt, "OpenAI answered with no content"},
      {"tool calls, content null", R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[]}}]})",
       "", std::nullopt, "OpenAI answered with no content"},
      {"tool calls, no content", R"({"choices":[{"message":{"role":"assistant"}}],"usage":{"prompt_tokens":12}})", "",
       std::nullopt, "OpenAI answered with no content"},
      {"usage null", R"({"choices":[{"message":{"role":"a","content":"ok"}}],"usage":null})", "ok", std::nullopt, ""},
      {"negative usage", R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":-1}})", "", std::nullopt,
       "Failed to parse OpenAI response: "},
      {"fractional usage", R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":1.5}})", "",
       std::nullopt, "Failed to parse OpenAI response: "},
      {"no choices", R"({"id":"x"})", "", std::nullopt, "Failed to parse OpenAI response: missing field `choices`"},
      {"duplicate key", R"({"choices":[],"choices":[]})", "", std::nullopt, "Failed to parse OpenAI response: "},
      {"not JSON", "[]x", "", std::nullopt, "Failed to parse OpenAI response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the previous round's answer on the same path, so one executor reads each body in
    // turn. If the old route stayed in force, later cases would be checked against the wrong body.
    server_.route("POST", "/v1/chat/completions", HttpResponse::json(200, c.body));
    if (!c.error.empty()) {
      // Only the start is compared, because the rest of a parse error is detail from the parser.
      // The streamed second call runs only if the check fails.
      EXPECT_TRUE(failure(*executor).starts_with(c.error)) << failure(*executor);
      continue;
    }
    const ExecutionResult r = run(*executor);
    EXPECT_EQ(r.output, c.output);
    ASSERT_EQ(r.usage.has_value(), c.usage.has_value());
    if (c.usage) {
      EXPECT_EQ(r.usage->input_tokens, c.usage->first);
      EXPECT_EQ(r.usage->output_tokens, c.usage->second);
      EXPECT_FALSE(r.usage->cached_input_tokens);
    }
  }
}

TEST_F(ApiExecutors, AnthropicAnswers) {
  set("ANTHROPIC_API_KEY", "ak");
  const auto executor = create_executor(ExecutorType::AnthropicApi, default_executor_config());
  struct Case {
    const char* what;
    std::string body;
    std::string output;  // "!" + start of the failure text for a failure
    std::optional<std::pair<std::uint64_t, std::uint64_t>> usage;
  };
  // Text blocks are joined in order and other blocks skipped, so "Hel" and "lo" around a tool use
  // give "Hello". A tool_use block must still have its input key: null passes the parser, a
  // missing key does not. Usage with output tokens alone counts the input as 0, which gives {0,
  // 5}. With no text, a stop reason is added to the error.
  const std::vector<Case> cases = {
      {"text around a tool use",
       R"({"content":[{"type":"text","text":"Hel"},{"type":"tool_use","id":"t1","name":"x","input":{}},{"type":"text","text":"lo"}]})",
       "Hello", std::nullopt},
      {"thinking, then text", R"({"content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"done"}]})",
       "done", std::nullopt},
      {"tool use without input", R"({"content":[{"type":"tool_use","id":"t1","name":"x"}]})",
       "!Failed to parse Anthropic response: missing field `input`", std::nullopt},
      {"tool use with null input", R"({"content":[{"type":"tool_use","id":"t1","name":"x","input":null}]})",
       "!Anthropic API answered with no content", std::nullopt},
      {"block without type", R"({"content":[{"text":"x"}]})",
       "!Failed to parse Anthropic response: missing field `type`", std::nullopt},
      {"output tokens only", R"({"content":null,"usage":{"output_tokens":5}})",
       "!Anthropic API answered with no content", std::nullopt},
      {"no content", R"({})", "!Anthropic API answered with no content", std::nullopt},
      {"refused", R"({"content":[],"stop_reason":"refusal"})",
       "!Anthropic API answered with no content (stop reason: refusal)", std::nullopt},
      {"text and usage", R"({"content":[{"type":"text","text":"t"}],"usage":{"output_tokens":5}})", "t",
       std::pair<std::uint64_t, std::uint64_t>{0, 5}},
      {"negative tokens", R"({"usage":{"input_tokens":-2}})", "!Failed to parse Anthropic response: ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.route("POST", "/v1/messages", HttpResponse::json(200, c.body));
    // The exclamation mark is the table's own flag for an expected failure and is cut off before
    // the comparison.
    if (c.output.starts_with("!")) {
      const std::string message = failure(*executor);
      EXPECT_TRUE(message.starts_with(c.output.substr(1))) << message;
      continue;
    }
    const ExecutionResult r = run(*executor);
    EXPECT_EQ(r.output, c.output);
    // Stops the case on a mismatch, since the next lines dereference r.usage whenever the table
    // expects one.
    ASSERT_EQ(r.usage.has_value(), c.usage.has_value());
    if (c.usage) {
      EXPECT_EQ(std::make_pair(r.usage->input_tokens, r.usage->output_tokens), *c.usage);
    }
  }
}

TEST_F(ApiExecutors, GlmAndMiniMaxReadFreeAnswers) {
  set("ZAI_API_KEY", "zk");
  set("MINIMAX_API_KEY", "mk");
  const auto glm = create_executor(ExecutorType::Glm, default_executor_config());
  const auto minimax = create_executor(ExecutorType::MiniMax, default_executor_config());
  struct Case {
    // Points into the two executors above, which outlive the table; the cases do not own them.
    const Executor* executor;
    const char* path;
    std::string body;
    std::string output;
    std::optional<std::uint64_t> cached;  // GLM's cached input tokens
    // Tells whether a usage is reported at all. An empty usage object counts as reported, an
    // absent one does not.
    bool usage;
  };
  const char* glm_path = "/api/coding/paas/v4/chat/completions";
  const char* mm_path = "/anthropic/v1/messages";
  // These readers take what they find instead of insisting on a shape. With an empty content, GLM
  // falls back to the reasoning text: a closed pair of fences yields just the fenced block, a
  // single fence the whole text. A bare [] means no content, and a negative token count does not
  // fail the run as it does for OpenAI. MiniMax prefers a text block and uses a thinking block's
  // content when there is no text.
  const std::vector<Case> cases = {
      {glm.get(), glm_path,
       R"({"choices":[{"message":{"content":"plain"}}],"usage":{"prompt_tokens":9,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":4}}})",
       "plain", 4, true},
      {glm.get(), glm_path,
       R"({"choices":[{"message":{"content":"","reasoning_content":"think ```py\nx = 1\n``` more"}}],"usage":{}})",
       "```py\nx = 1\n```", std::nullopt, true},
      {glm.get(), glm_path, R"({"choices":[{"message":{"reasoning_content":"only ``` one fence"}}]})",
       "only ``` one fence", std::nullopt, false},
      {glm.get(), glm_path, "[]", "!GLM answered with no content", std::nullopt, false},
      {glm.get(), glm_path, R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":-3}})", "x",
       std::nullopt, true},
      {minimax.get(), mm_path,
       R"({"content":[{"type":"thinking","thinking":"..."},{"type":"text","text":"answer"}],"usage":{"input_tokens":7,"output_tokens":1}})",
       "answer", std::nullopt, true},
      {minimax.get(), mm_path, R"({"content":[{"type":"thinking","content":"inner"}]})", "inner", std::nullopt, false},
      {minimax.get(), mm_path, R"({"content":[{"type":"thinking"}],"usage":{}})",
       "!MiniMax Anthropic answered with no content", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.route("POST", c.path, HttpResponse::json(200, c.body));
    if (c.output.starts_with("!")) {
      // Compares the whole message, unlike the two tests before it, because the failures in this
      // table carry no parser detail.
      EXPECT_EQ(failure(*c.executor), c.output.substr(1));
      continue;
    }
    const ExecutionResult r = run(*c.executor);
    EXPECT_EQ(r.output, c.output);
    ASSERT_EQ(r.usage.has_value(), c.usage);
    if (r.usage) {
      // A cached count is expected only where the answer gave one, 4 in the first case; otherwise
      // the field must be empty rather than zero.
      EXPECT_EQ(r.usage->cached_input_tokens, c.cached);
    }
  }
  // The leniency covers the shape of an answer, not its syntax: text that is not JSON is still a
  // parse error.
  server_.route("POST", glm_path, HttpResponse::json(200, "{not json"));
  EXPECT_TRUE(failure(*glm).starts_with("Failed to parse GLM response: "));
  server_.route("POST", mm_path, HttpResponse::json(200, "{not json"));
  EXPECT_TRUE(failure(*minimax).starts_with("Failed to parse MiniMax Anthropic response: "));
}

TEST_F(ApiExecutors, ARedirectIsNotFollowed) {
  HttpServer elsewhere;
  // Would give a complete, valid answer, so a followed redirect would show up as a successful run
  // and not merely as another error.
  elsewhere.route_prefix("", "/", [](const HttpRequest&) { return HttpResponse::json(200, kAnthropicAnswer); });
  // A 307 tells a client to repeat the same method and body at the new address, so following it
  // would send the prompt on to the second server. The executor must report the status like any
  // other error.
  server_.route("POST", "/v1/messages", HttpResponse{307, {{"Location", elsewhere.url() + "/v1/messages"}}, "moved"});
  set("ANTHROPIC_API_KEY", "secret-key");
  EXPECT_EQ(failure(*create_executor(ExecutorType::AnthropicApi, default_executor_config())),
            "Anthropic API error (307 Temporary Redirect): moved");
  // The error text alone would not prove that the request stayed here; the count shows that
  // neither the key nor the prompt reached the other server.
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(ApiExecutors, CancellingEndsTheRequestAtOnce) {
  set("OPENAI_API_KEY", "sk");
  // the head goes out, the body never comes
  auto stream = server_.stream("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}});
  const auto executor = create_executor(ExecutorType::OpenAi, default_executor_config());
  // run takes the token by value, while the thread cancels this one. The test therefore relies on
  // copies of a token sharing one state.
  runtime::CancellationToken cancel;
  // Waits until the request has reached the server, then a little longer so that the client is
  // likely to be waiting for the body. Cancelling straight away could end the run before anything
  // was sent, which is a different path.
  std::thread canceller([&] {
    stream->wait_open();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  try {
    run(*executor, std::nullopt, cancel);
    ADD_FAILURE() << "the run succeeded";
  } catch (const ExecutorError& e) {
    EXPECT_STREQ(e.what(), "OpenAI API request failed: cancelled");
    // The flag lets a caller tell a cancelled run from a failed one without reading the message.
    EXPECT_TRUE(e.cancelled());
  }
  // The thread holds references to the stream and the token, so it must end before they do;
  // destroying a thread that was not joined would also terminate the program.
  canceller.join();
  stream->close();
}

TEST_F(ApiExecutors, ABodyPastTheLimitFails) {
  set("OPENAI_API_KEY", "sk");
  // 65 << 20 is 68157440 bytes, 1 MiB past the 64 MiB limit of 67108864 named in the error. The
  // error must come from the size check, not from the JSON parser, which would also reject a body
  // of spaces. The fixture unsets CORVANTA_API_MAX_BODY_BYTES, so the machine's own value plays no
  // part.
  server_.route("POST", "/v1/chat/completions", HttpResponse::json(200, std::string(65u << 20, ' ')));
  EXPECT_EQ(failure(*create_executor(ExecutorType::OpenAi, default_executor_config())),
            "OpenAI API request failed: response larger than 67108864 bytes");
}

TEST_F(ApiExecutors, AvailabilityTexts) {
  struct Case {
    ExecutorType engine;
    const char* variable;
    std::optional<std::string> key;
    bool available;
    std::string info;  // "!" + the error text when it fails
  };
  // An empty key is treated differently by engine: OpenAI counts it as not set, AnthropicApi as
  // available. Short keys are hidden entirely, as the 12-character one shows. The 40-character one
  // (3 + 33 + 4) shows its first and last four. The MiniMax key shows that characters are counted,
  // not bytes: its first four are whole two-byte letters.
  const std::vector<Case> cases = {
      {ExecutorType::Groq, "GROQ_API_KEY", std::nullopt, false, "!API key not set for Groq"},
      {ExecutorType::OpenAi, "OPENAI_API_KEY", "", false, "!API key not set for OpenAI"},
      {ExecutorType::OpenAi, "OPENAI_API_KEY", "abcde", true, "API Key: ..., Model: gpt-4o"},
      {ExecutorType::OpenAi, "OPENAI_API_KEY", "sk-123456789", true, "API Key: ..., Model: gpt-4o"},
      {ExecutorType::OpenAi, "OPENAI_API_KEY", "sk-" + std::string(33, 'x') + "WXYZ", true,
       "API Key: sk-x...WXYZ, Model: gpt-4o"},
      {ExecutorType::AnthropicApi, "ANTHROPIC_API_KEY", std::nullopt, false,
       "!ANTHROPIC_API_KEY not set. Get your API key from https://console.anthropic.com/settings/keys"},
      {ExecutorType::AnthropicApi, "ANTHROPIC_API_KEY", "", true, "API Key: ..., Model: claude-sonnet-4-20250514"},
      {ExecutorType::Glm, "GLM_API_KEY", std::nullopt, false,
       "!GLM_API_KEY not set. Get your API key from https://open.bigmodel.cn/usercenter/apikeys"},
      {ExecutorType::MiniMax, "MINIMAX_API_KEY", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9-0123456789", true,
       "API Key: \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9...6789, Model: MiniMax-M2.1, Endpoint: Anthropic (Coding Plan)"},
      {ExecutorType::MiniMax, "MINIMAX_API_KEY", std::nullopt, false,
       "!MINIMAX_API_KEY not set. Get your Coding Plan key from https://www.minimax.io"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.key.value_or("<unset>"));
    // Sits on top of the fixture's unset value for one round only, so the next case starts from an
    // environment without this key.
    ScopedEnv key(c.variable, c.key);
    const auto executor = create_executor(c.engine, default_executor_config());
    EXPECT_EQ(executor->is_available(), c.available);
    if (c.info.starts_with("!")) {
      try {
        // Where is_available answers with a bool, this call reports the missing key by throwing.
        // The failure recorded after it is reached only if it returns normally.
        executor->availability_info();
        ADD_FAILURE() << "no error";
      } catch (const ExecutorError& e) {
        EXPECT_EQ(e.what(), c.info.substr(1));
      }
    } else {
      EXPECT_EQ(executor->availability_info(), c.info);
    }
  }
}

TEST_F(ApiExecutors, NothingIsSentWithAKeyThatCannotBeAHeaderOrWithoutAKey) {
  // Would answer any POST with a success, so a request that slipped out would be both answered and
  // counted at the end.
  server_.route_prefix("POST", "/", [](const HttpRequest&) { return HttpResponse::json(200, kOpenAiAnswer); });
  // The line break is what makes the key unusable as a header value. The part after it is searched
  // for in each message below, to catch an error text that quotes the key.
  const std::string bad = "sk-abc\ndef-0123456789";
  struct Case {
    ExecutorType engine;
    const char* variable;
    std::optional<std::string> key;
    std::string error;
  };
  // OpenAI reports the bad key as a format error of its own, while the other three report a failed
  // request. Without a key, GLM's message names both variables it reads.
  const std::vector<Case> cases = {
      {ExecutorType::OpenAi, "OPENAI_API_KEY", bad, "Invalid API key format: "},
      {ExecutorType::AnthropicApi, "ANTHROPIC_API_KEY", bad, "Anthropic API request failed: "},
      {ExecutorType::Glm, "GLM_API_KEY", bad, "GLM API request failed: "},
      {ExecutorType::MiniMax, "MINIMAX_API_KEY", bad, "MiniMax Anthropic API request failed: "},
      {ExecutorType::AnthropicApi, "ANTHROPIC_API_KEY", std::nullopt, "ANTHROPIC_API_KEY not set. "},
      {ExecutorType::Glm, "GLM_API_KEY", std::nullopt,
       "GLM_API_KEY or ZAI_API_KEY not set. Get your API key from https://open.bigmodel.cn/usercenter/apikeys or "
       "https://z.ai/manage-apikey/apikey-list"},
      {ExecutorType::MiniMax, "MINIMAX_API_KEY", std::nullopt, "MINIMAX_API_KEY not set. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    ScopedEnv key(c.variable, c.key);
    const std::string message = failure(*create_executor(c.engine, default_executor_config()));
    EXPECT_TRUE(message.starts_with(c.error)) << message;
    EXPECT_EQ(message.find("def-0123456789"), std::string::npos) << "the key shows in " << message;
  }
  // Checked once for the whole table: a request from any case would leave the count above zero.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ApiExecutors, HostSettingsMustBeOrigins) {
  set("OPENAI_API_KEY", "sk");
  // An origin is a scheme, a host and an optional port. The values break this in turn with a path,
  // a scheme other than HTTP, a user name and a query.
  for (const char* bad : {"http://127.0.0.1:1/v1", "ftp://host", "https://user@host", "http://host?x=1"}) {
    set("OPENAI_BASE_URL", bad);
    EXPECT_EQ(failure(*create_executor(ExecutorType::OpenAi, default_executor_config())),
              std::string("Invalid OPENAI_BASE_URL: ") + bad + " is not an origin");
  }
  // Must come before the GLM run below, which does send a request to the same server.
  EXPECT_EQ(server_.request_count(), 0u);
  // one GLM_BASE_URL serves both endpoints, told apart by their paths
  set("GLM_API_KEY", "gk");
  server_.route_prefix("POST", "/", [](const HttpRequest&) { return HttpResponse::json(200, kOpenAiAnswer); });
  ExecutorConfig mainland = default_executor_config();
  // The model picks the endpoint: glm-4.5 goes to /api/paas/v4, while the default glm-4.7 went to
  // /api/coding/paas/v4 in the golden requests above.
  mainland.glm_model = "glm-4.5";
  run(*create_executor(ExecutorType::Glm, mainland));
  EXPECT_EQ(server_.requests().back().path, "/api/paas/v4/chat/completions");
}

}  // namespace
}  // namespace corvanta::agent::executors
