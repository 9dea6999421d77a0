// The model providers against local servers speaking each wire format: the
// bodies and headers they send, the answers they read, their errors, the
// factory's table and the shared stream.

#include "corvanta/agent/harness/model_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "corvanta/agent/chat_orchestrator/tool_definitions.h"
#include "corvanta/agent/harness/adapters/providers.h"
#include "corvanta/json/write.h"
#include "corvanta/json/parse.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::agent::harness {
namespace {

using executors::ExecutorConfig;
using testkit::HttpResponse;
using testkit::HttpServer;
using testkit::ScopedEnv;

class ModelProviders : public ::testing::Test {
 protected:
  ModelProviders() {
    rt_.start();
    for (const char* base :
         {"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "GROQ_BASE_URL", "DEEPINFRA_BASE_URL", "CEREBRAS_BASE_URL",
          "TOGETHER_BASE_URL", "DEEPSEEK_BASE_URL", "OPENROUTER_BASE_URL", "MISTRAL_BASE_URL", "XAI_BASE_URL",
          "GLM_BASE_URL", "MINIMAX_BASE_URL", "CORVANTA_GATEWAY_URL"})
      set(base, server_.url());
    for (const char* key : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GROQ_API_KEY", "DEEPINFRA_API_KEY",
                            "CEREBRAS_API_KEY", "TOGETHER_API_KEY", "DEEPSEEK_API_KEY", "OPENROUTER_API_KEY",
                            "MISTRAL_API_KEY", "XAI_API_KEY", "GROK_API_KEY", "GLM_API_KEY", "MINIMAX_API_KEY"})
      set(key, std::nullopt);
  }
  void set(const char* name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
  CompletionOutcome run(const ModelProvider& p, const Conversation& c, const std::vector<ToolSpec>& tools = {},
                        runtime::CancellationToken cancel = {}) {
    return runtime::block_on(rt_, p.complete(c, tools, cancel));
  }
  static Conversation chat() {
    Conversation c(200'000);
    c.push(user_text_message("Read a.txt"));
    c.push(assistant_message("Reading.", {{"call_1", "read_file", json::Object{{"path", "a.txt"}}, {}}}));
    c.push(tool_message({"call_1", "no such file", true}));
    return c;
  }
  static std::vector<ToolSpec> tools() {
    ToolSpec t{"read_file", "Reads a file", {}, "ephemeral"};
    t.input_schema.properties["path"] = {ParamType::String, "Path", {}, {}, {}};
    t.input_schema.required = {"path"};
    return {t};
  }

  HttpServer server_;
  runtime::Runtime rt_{2};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(ModelProviders, AnthropicSendsTheMessagesBodyAndReadsTheAnswer) {
  set("ANTHROPIC_API_KEY", "sk-ant-secret");
  server_.route("POST", "/v1/messages",
                HttpResponse::json(200, R"({"id":"m","type":"message","role":"assistant","model":"claude-x",)"
                                        R"("content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"Hel"},)"
                                        R"({"type":"tool_use","id":"tu1","name":"read_file","input":{"path":"b"}},)"
                                        R"({"type":"text","text":"lo"}],"usage":{"output_tokens":7}})"));
  auto p = create_model_provider(ExecutorType::AnthropicApi, executors::default_executor_config());
  EXPECT_EQ(p->name(), "Anthropic API");
  EXPECT_EQ(p->capabilities().context_window, 200'000u);
  EXPECT_TRUE(p->capabilities().supports_thinking);
  EXPECT_FALSE(p->capabilities().supports_vision);
  Conversation c = chat();
  c.with_system_prompt("Be brief.");
  CompletionOutcome r = run(*p, c, tools());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.response().text, "Hello");
  ASSERT_EQ(r.response().tool_uses.size(), 1u);
  EXPECT_EQ(r.response().tool_uses[0].input, (json::Value(json::Object{{"path", "b"}})));
  EXPECT_EQ(r.response().stop_reason, CompletionStopReason::of(CompletionStopReason::Kind::ToolUse));
  EXPECT_EQ(r.response().model, "claude-x");
  EXPECT_EQ(r.response().usage, (CompletionUsage{std::nullopt, std::nullopt, 0, 7}));

  auto req = server_.requests().at(0);
  EXPECT_EQ(req.header("x-api-key"), "sk-ant-secret");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(
      req.body,
      R"({"model":"claude-sonnet-4-20250514","messages":[{"content":"Read a.txt","role":"user"},)"
      R"({"content":[{"text":"Reading.","type":"text"},{"id":"call_1","input":{"path":"a.txt"},"name":"read_file","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":"no such file","is_error":true,"tool_use_id":"call_1","type":"tool_result"}],"role":"user"}],)"
      R"("max_tokens":8192,"system":"Be brief.","tools":[{"cache_control":{"type":"ephemeral"},"description":"Reads a file",)"
      R"("input_schema":{"properties":{"path":{"description":"Path","type":"string"}},"required":["path"],"type":"object"},"name":"read_file"}],"stream":false})");
}

TEST_F(ModelProviders, AnthropicBodiesWithoutOptionalParts) {
  adapters::anthropic::Settings s;
  s.model = "m";
  s.api_key = "k";
  s.timeout_secs = 1;
  s.max_tokens = 10;
  Conversation c(100);
  c.push(tool_message({"gone", "orphan", false}));  // its call was trimmed away
  ConversationMessage system = user_text_message("ignored");
  system.role = MessageRole::System;
  c.push(system);
  ConversationMessage two = user_text_message("a");
  two.content.push_back(MessageContent::make_image("image/png", "x"));
  two.content.push_back(MessageContent::make_text("b"));
  c.push(two);
  EXPECT_EQ(adapters::anthropic::request_body(s, c, {}),
            R"({"model":"m","messages":[{"content":"ab","role":"user"}],"max_tokens":10,"stream":false})");
}

// The "tools" array as written for each request before lists were kept.
std::string tools_written_afresh(const std::vector<ToolSpec>& tools) {
  json::Array entries;
  for (const ToolSpec& t : tools) {
    json::Object e;
    if (t.cache_control) e.push_back({"cache_control", json::Object{{"type", *t.cache_control}}});
    e.push_back({"description", t.description});
    e.push_back({"input_schema", tool_to_json_schema(t.input_schema)});
    e.push_back({"name", t.name});
    entries.emplace_back(std::move(e));
  }
  return json::to_string(json::Value(std::move(entries)));
}

// The tools' text is kept per tool list: every list, however little it
// differs from one written before (a nested description, a default's sign,
// an order), gets the bytes of its own, on a first request and on repeats
// after others pushed it out.
TEST_F(ModelProviders, AnthropicToolsCarryTheBytesOfTheirOwnList) {
  adapters::anthropic::Settings s;
  s.model = "m";
  s.max_tokens = 10;
  Conversation c(1000);
  c.push(user_text_message("hi"));
  const std::string bare = adapters::anthropic::request_body(s, c, {});
  const std::string tail = R"(,"stream":false})";
  ASSERT_TRUE(bare.ends_with(tail));

  auto param = [](ParamType type, std::string description) {
    ParamSpec p;
    p.param_type = type;
    p.description = std::move(description);
    return p;
  };
  std::vector<ToolSpec> base = chat_orchestrator::build_tool_registry();
  ToolSpec shaped{"shaped", "Nested \"schema\" é", {}, std::nullopt};
  ParamSpec list = param(ParamType::Array, "Paths");
  list.items = std::make_shared<const ParamSpec>(param(ParamType::String, "One path"));
  shaped.input_schema.properties["paths"] = list;
  ParamSpec level = param(ParamType::Number, "Level");
  level.default_value = json::Value(0.0);
  level.enum_values = std::vector<std::string>{"low", "high"};
  shaped.input_schema.properties["level"] = level;
  shaped.input_schema.required = {"paths", "level"};
  base.push_back(shaped);

  std::vector<std::vector<ToolSpec>> lists{base};
  auto variant = [&](auto change) {
    std::vector<ToolSpec> v = base;
    change(v);
    lists.push_back(std::move(v));
  };
  variant([](auto& v) { v.front().description += "."; });
  variant([](auto& v) {
    ParamSpec inner = *v.back().input_schema.properties["paths"].items;
    inner.description = "Another path";
    v.back().input_schema.properties["paths"].items = std::make_shared<const ParamSpec>(inner);
  });
  variant([](auto& v) { v.back().input_schema.properties["level"].default_value = json::Value(-0.0); });
  variant([](auto& v) { v.back().input_schema.properties["level"].default_value = json::Value(std::uint64_t{0}); });
  variant([](auto& v) { v.back().input_schema.properties["level"].enum_values->push_back("max"); });
  variant([](auto& v) { v.back().input_schema.required = {"level", "paths"}; });
  variant([](auto& v) { v.back().cache_control = "ephemeral"; });
  variant([](auto& v) { std::swap(v.front(), v.back()); });
  variant([](auto& v) { v.pop_back(); });

  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < lists.size(); ++i) {
      const std::string expected =
          bare.substr(0, bare.size() - tail.size()) + R"(,"tools":)" + tools_written_afresh(lists[i]) + tail;
      EXPECT_EQ(adapters::anthropic::request_body(s, c, lists[i]), expected) << "list " << i << ", pass " << pass;
      // a copy of the list, as the next turn builds it
      const std::vector<ToolSpec> copy = lists[i];
      EXPECT_EQ(adapters::anthropic::request_body(s, c, copy), expected) << "copy of list " << i;
    }
  }
}

TEST_F(ModelProviders, AnthropicAnswersAndErrors) {
  using K = CompletionStopReason::Kind;
  struct Case {
    const char* body;
    std::optional<CompletionStopReason> stop;  // nullopt: unreadable
  };
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"x"}],"stop_reason":"end_turn"})", CompletionStopReason::of(K::EndTurn)},
      {R"({"content":[],"stop_reason":"max_tokens"})", CompletionStopReason::of(K::MaxTokens)},
      {R"({"content":null,"stop_reason":"refusal"})", CompletionStopReason::other_reason("refusal")},
      {R"({})", CompletionStopReason::of(K::EndTurn)},
      {R"({"content":[{"type":"image","source":{}}]})", std::nullopt},
      {R"({"content":[{"type":"text"}]})", std::nullopt},
      {"", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.stop) {
      EXPECT_EQ(adapters::anthropic::read_response(c.body).stop_reason, *c.stop) << c.body;
    } else {
      EXPECT_THROW(adapters::anthropic::read_response(c.body), std::runtime_error) << c.body;
    }
  }
  try {
    adapters::anthropic::read_response(R"({"content":[{"type":"image"}]})");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unknown variant `image`, expected one of `text`, `tool_use`, `thinking`");
  }

  set("ANTHROPIC_API_KEY", "sk-ant-secret");
  auto p = create_model_provider(ExecutorType::AnthropicApi, executors::default_executor_config());
  server_.route("POST", "/v1/messages", HttpResponse::json(529, R"({"error":"overloaded"})"));
  EXPECT_EQ(run(*p, chat()).error(), R"(Anthropic API error (529 <unknown status code>): {"error":"overloaded"})");
  server_.route("POST", "/v1/messages", HttpResponse::json(200, R"({"content":[{"type":"video"}]})"));
  EXPECT_EQ(run(*p, chat()).error().rfind("Failed to parse Anthropic response: unknown variant `video`", 0), 0u);

  set("ANTHROPIC_API_KEY", std::nullopt);
  auto keyless = create_model_provider(ExecutorType::AnthropicApi, executors::default_executor_config());
  EXPECT_FALSE(keyless->is_available());
  const std::size_t before = server_.request_count();
  EXPECT_EQ(run(*keyless, chat()).error(), "ANTHROPIC_API_KEY not set");
  EXPECT_EQ(server_.request_count(), before);
}

TEST_F(ModelProviders, ChatCompletionsSendsItsBody) {
  set("OPENAI_API_KEY", "sk-open-secret");
  server_.route("POST", "/v1/chat/completions",
                HttpResponse::json(200, R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})"));
  auto p = create_model_provider(ExecutorType::OpenAi, executors::default_executor_config());
  Conversation c = chat();
  c.with_system_prompt("");
  CompletionOutcome r = run(*p, c, tools());
  ASSERT_TRUE(r.ok()) << r.error();
  auto req = server_.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-open-secret");
  EXPECT_EQ(
      req.body,
      R"({"model":"gpt-4o","messages":[{"content":"","role":"system"},{"content":"Read a.txt","role":"user"},)"
      R"({"content":"Reading.","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a.txt\"}","name":"read_file"},"id":"call_1","type":"function"}]},)"
      R"({"content":"Error: no such file","role":"tool","tool_call_id":"call_1"}],)"
      R"("tools":[{"function":{"description":"Reads a file","name":"read_file","parameters":{"properties":{"path":{"description":"Path","type":"string"}},"required":["path"],"type":"object"}},"type":"function"}],)"
      R"("temperature":0.7,"max_tokens":8192,"stream":false})");

  // no system prompt, no tools, an orphan result at the head, an empty assistant turn
  Conversation bare(100);
  bare.push(tool_message({"gone", "orphan", false}));
  bare.push(user_text_message("hi"));
  bare.push(assistant_message("", {}));
  adapters::openai_compat::Settings s{"X", "m", "", "k", 1, 5, 0.5f};
  EXPECT_EQ(
      adapters::openai_compat::request_body(s, bare, {}),
      R"({"model":"m","messages":[{"content":"hi","role":"user"},{"role":"assistant"}],"temperature":0.5,"max_tokens":5,"stream":false})");

  server_.route("POST", "/v1/chat/completions", HttpResponse::text(401, "bad key"));
  CompletionOutcome denied = run(*p, chat());
  EXPECT_EQ(denied.error(), "OpenAI API API error (401 Unauthorized): bad key");
  EXPECT_EQ(denied.error().find("sk-open-secret"), std::string::npos);
  server_.route("POST", "/v1/chat/completions", HttpResponse::json(200, ""));
  EXPECT_EQ(run(*p, chat()).error().rfind("Failed to parse OpenAI API response: ", 0), 0u);
}

TEST_F(ModelProviders, ChatCompletionsAnswers) {
  using adapters::openai_compat::read_response;
  using K = CompletionStopReason::Kind;
  auto one = [](std::string message, std::string finish) {
    return R"({"choices":[{"message":)" + message + R"(,"finish_reason":)" + finish + "}]}";
  };
  auto call = [](std::string args) {
    return R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":)" + args + "}}]}";
  };
  CompletionResponse empty = read_response(R"({"choices":[]}  )");
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.stop_reason, CompletionStopReason::of(K::EndTurn));
  EXPECT_FALSE(empty.usage);
  EXPECT_EQ(read_response(one("null", R"("length")")).stop_reason, CompletionStopReason::of(K::MaxTokens));
  EXPECT_EQ(read_response(one(R"({"content":"","reasoning_content":"why"})", "null")).text, "why");
  EXPECT_EQ(read_response(one(R"({"content":"a","reasoning_content":"why"})", "null")).text, "a");
  EXPECT_EQ(read_response(one(R"({"content":"x"})", R"("content_filter")")).stop_reason,
            CompletionStopReason::other_reason("content_filter"));
  EXPECT_EQ(read_response(one(call(R"("{}")"), R"("content_filter")")).stop_reason,
            CompletionStopReason::of(K::ToolUse));
  // "stop" beside tool calls keeps the calls
  CompletionResponse stop_with_call = read_response(one(call(R"("{\"a\":1}")"), R"("stop")"));
  EXPECT_EQ(stop_with_call.stop_reason, CompletionStopReason::of(K::ToolUse));
  EXPECT_EQ(stop_with_call.tool_uses.at(0).input, (json::Value(json::Object{{"a", 1}})));

  struct Args {
    const char* args;
    const char* input;  // the input as JSON text
    bool error;
  };
  const Args args[] = {
      {R"({"a":[1]})", R"({"a":[1]})", false},
      {R"("[1,2]")", "[1,2]", false},
      {"null", "null", false},
      {R"("")", "{}", false},
      {R"("garbage")", "{}", true},
      {R"("{\"a\":")", "{}", true},
  };
  for (const Args& a : args) {
    ToolCall c = read_response(one(call(a.args), "null")).tool_uses.at(0);
    EXPECT_EQ(c.input, *json::parse(a.input)) << a.args;
    EXPECT_EQ(c.input_error.has_value(), a.error) << a.args;
  }
  CompletionResponse ids = read_response(
      R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"a","arguments":"{}"}},{"id":"","function":{"name":"b","arguments":"{}"}},{"function":{"name":"c","arguments":"{}"}}]}},)"
      R"({"message":{"tool_calls":[{"id":"z","function":{"name":"z","arguments":"{}"}}]}}],"usage":{"prompt_tokens":4},"model":"m1"})");
  ASSERT_EQ(ids.tool_uses.size(), 3u);
  EXPECT_EQ(ids.tool_uses[0].id, "tool_call_1");
  EXPECT_EQ(ids.tool_uses[1].id, "");
  EXPECT_EQ(ids.tool_uses[2].id, "tool_call_3");
  EXPECT_EQ(ids.usage, (CompletionUsage{std::nullopt, std::nullopt, 4, 0}));
  EXPECT_EQ(ids.model, "m1");
  EXPECT_FALSE(read_response(R"({"choices":[],"usage":null})").usage);

  for (const char* bad :
       {"  ", "{}", R"({"choices":null})", R"({"choices":[{"message":{"content":[{"type":"text"}]}}]})",
        R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f"}}]}}]})", "{} x"})
    EXPECT_THROW(read_response(bad), std::runtime_error) << bad;
}

TEST_F(ModelProviders, CancellingEndsACallThatNeverAnswers) {
  set("GROQ_API_KEY", "gsk");
  auto stream = server_.stream("POST", "/openai/v1/chat/completions", {{"Content-Type", "application/json"}});
  auto p = create_model_provider(ExecutorType::Groq, executors::default_executor_config());
  runtime::CancellationToken cancel;
  std::thread canceller([&] {
    stream->wait_open();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  CompletionOutcome r = run(*p, chat(), {}, cancel);
  EXPECT_EQ(r.error(), "Groq request failed: cancelled");
  canceller.join();
  stream->close();
}

TEST_F(ModelProviders, FactoryTable) {
  struct Case {
    ExecutorType type;
    const char* name;
    const char* key;
    const char* path;
    std::uint64_t window;
    bool thinking;
  };
  const Case cases[] = {
      {ExecutorType::Groq, "Groq", "GROQ_API_KEY", "/openai/v1/chat/completions", 128'000, false},
      {ExecutorType::DeepInfra, "DeepInfra", "DEEPINFRA_API_KEY", "/v1/openai/chat/completions", 128'000, false},
      {ExecutorType::DeepSeek, "DeepSeek", "DEEPSEEK_API_KEY", "/chat/completions", 128'000, true},
      {ExecutorType::Xai, "xAI", "XAI_API_KEY", "/v1/chat/completions", 1'000'000, false},
      {ExecutorType::Glm, "GLM", "GLM_API_KEY", "/api/coding/paas/v4/chat/completions", 128'000, false},
      {ExecutorType::MiniMax, "MiniMax", "MINIMAX_API_KEY", "/v1/text/chatcompletion_v2", 1'000'000, true},
      {ExecutorType::OpenRouter, "OpenRouter", "OPENROUTER_API_KEY", "/api/v1/chat/completions", 128'000, false},
  };
  server_.route_prefix("POST", "/", [](const testkit::HttpRequest&) {
    return HttpResponse::json(200, R"({"choices":[{"message":{"content":"ok"}}]})");
  });
  for (const Case& c : cases) {
    auto keyless = create_model_provider(c.type, executors::default_executor_config());
    EXPECT_FALSE(keyless->is_available()) << c.name;
    EXPECT_EQ(run(*keyless, chat()).error(), fmt::format("{} API key not set ({})", c.name, c.key));
    // an empty map entry falls back to the environment
    set(c.key, "env-key");
    auto p = create_model_provider(c.type, executors::default_executor_config(), {{c.key, ""}});
    EXPECT_EQ(p->name(), c.name);
    const ModelCapabilities caps = p->capabilities();
    EXPECT_EQ(caps.context_window, c.window) << c.name;
    // tools and a stream, no images, reasoning only where the back end has it
    EXPECT_TRUE(caps.supports_tools && caps.supports_streaming && !caps.supports_vision) << c.name;
    EXPECT_EQ(caps.supports_thinking, c.thinking) << c.name;
    ASSERT_TRUE(run(*p, chat()).ok()) << c.name;
    auto req = server_.requests().back();
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.header("Authorization"), "Bearer env-key");
    auto mapped = create_model_provider(c.type, executors::default_executor_config(), {{c.key, "map-key"}});
    ASSERT_TRUE(run(*mapped, chat()).ok());
    EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer map-key");
  }
  set("DEEPSEEK_API_KEY", "");
  EXPECT_FALSE(create_model_provider(ExecutorType::DeepSeek, executors::default_executor_config())->is_available());
  EXPECT_EQ(resolve_api_key({{"X_TEST_KEY", "v"}}, "X_TEST_KEY"), "v");
}

TEST_F(ModelProviders, GatewayRoutesByUpstream) {
  server_.route_prefix("POST", "/", [](const testkit::HttpRequest& r) {
    if (r.path.ends_with("/messages")) return HttpResponse::json(200, R"({"content":[{"type":"text","text":"a"}]})");
    return HttpResponse::json(200, R"({"choices":[{"message":{"content":"c"}}]})");
  });
  ExecutorConfig config = executors::default_executor_config();
  auto none = create_model_provider(ExecutorType::Gateway, config);
  EXPECT_FALSE(none->is_available());
  EXPECT_EQ(none->model(), "gpt-4o");
  EXPECT_EQ(none->capabilities().context_window, 128'000u);
  EXPECT_EQ(run(*none, chat()).error(), "Gateway API key not set ()");
  config.gateway_token = "";
  EXPECT_FALSE(create_model_provider(ExecutorType::Gateway, config)->is_available());

  config.gateway_token = "gw-token";
  struct Case {
    const char* upstream;
    const char* path;
    const char* text;
  };
  const Case cases[] = {
      {nullptr, "/v1/openai/v1/chat/completions", "c"},
      {"google", "/v1/google/v1/chat/completions", "c"},
      {"Anthropic", "/v1/Anthropic/v1/chat/completions", "c"},
      {"anthropic", "/v1/anthropic/v1/messages", "a"},
  };
  for (const Case& c : cases) {
    config.gateway_provider = c.upstream ? std::optional<std::string>(c.upstream) : std::nullopt;
    auto p = create_model_provider(ExecutorType::Gateway, config);
    CompletionOutcome r = run(*p, chat());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.response().text, c.text);
    auto req = server_.requests().back();
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.header("Authorization"), "Bearer gw-token");
  }
  // a name that would leave the chat route is refused before anything is sent
  const std::size_t sent = server_.request_count();
  for (const char* upstream : {"../v1/balance", "a/b", "x?y", ""}) {
    config.gateway_provider = upstream;
    EXPECT_THROW(create_model_provider(ExecutorType::Gateway, config), executors::ExecutorError) << upstream;
  }
  EXPECT_EQ(server_.request_count(), sent);
}

TEST_F(ModelProviders, StreamYieldsEveryEventOfALargeAnswer) {
  set("OPENAI_API_KEY", "k");
  std::string calls;
  for (int i = 0; i < 30; ++i)
    calls +=
        (i ? "," : "") + fmt::format(R"({{"id":"c{}","function":{{"name":"f","arguments":"{{\"i\":{}}}"}}}})", i, i);
  server_.route("POST", "/v1/chat/completions",
                HttpResponse::json(200, R"({"model":"m","choices":[{"message":{"content":"t","tool_calls":[)" + calls +
                                            R"(]},"finish_reason":"tool_calls"}]})"));
  std::shared_ptr<const ModelProvider> p =
      create_model_provider(ExecutorType::OpenAi, executors::default_executor_config());
  auto events = runtime::block_on(rt_, [&]() -> boost::asio::awaitable<std::vector<ProviderStreamEvent>> {
    auto rx = co_await p->stream(chat(), {}, {});
    std::vector<ProviderStreamEvent> out;
    while (auto e = co_await rx.recv()) out.push_back(std::move(*e));
    co_return out;
  }());
  using K = ProviderStreamEvent::Kind;
  ASSERT_EQ(events.size(), 2u + 1u + 90u);
  EXPECT_EQ(events.front().kind, K::MessageStart);
  EXPECT_EQ(events.front().model, "m");
  EXPECT_EQ(events[1].text, "t");
  EXPECT_EQ(events[2 + 3 * 29 + 1].json, R"({"i":29})");
  EXPECT_EQ(events.back().kind, K::MessageEnd);

  set("OPENAI_API_KEY", std::nullopt);
  std::shared_ptr<const ModelProvider> keyless =
      create_model_provider(ExecutorType::OpenAi, executors::default_executor_config());
  auto failed = runtime::block_on(rt_, [&]() -> boost::asio::awaitable<std::vector<ProviderStreamEvent>> {
    auto rx = co_await keyless->stream(chat(), {}, {});
    std::vector<ProviderStreamEvent> out;
    while (auto e = co_await rx.recv()) out.push_back(std::move(*e));
    co_return out;
  }());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].kind, K::Error);
}

TEST(ExecutorPrompt, EarlierTurnsTravelAsATranscript) {
  Conversation c(1000);
  EXPECT_EQ(executor_prompt(c), "");
  c.push(user_text_message("What is 2+2?"));
  EXPECT_EQ(executor_prompt(c), "What is 2+2?");
  c.push(assistant_message("4", {}));
  c.push(user_text_message("And times 3?"));
  EXPECT_EQ(executor_prompt(c), "Conversation so far:\n\nUser: What is 2+2?\n\nAssistant: 4\n\nUser: And times 3?");
}

}  // namespace
}  // namespace corvanta::agent::harness
