// The provider factory, key resolution, the shared stream and the
// executor-backed provider.

#include "corvanta/agent/harness/model_provider.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/executors/api_call.h"
#include "agent/executors/api_settings.h"
#include "corvanta/agent/harness/adapters/providers.h"
#include "corvanta/gateway/provider_routes.h"
#include "corvanta/json/write.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::harness {

namespace asio = boost::asio;
namespace api = executors::api;

boost::asio::awaitable<runtime::QueueReceiver<ProviderStreamEvent>> ModelProvider::stream(
    Conversation conversation, std::vector<ToolSpec> tools, runtime::CancellationToken cancel) const {
  // shared_from_this needs the provider to be owned by a shared_ptr already. The shared ownership
  // keeps it alive while the detached task still calls it.
  return stream_from_complete(shared_from_this(), std::move(conversation), std::move(tools), std::move(cancel));
}

namespace {

// Waits for the complete answer and replays it as events: MessageStart, one TextDelta if there is
// text, three events for each tool call, then MessageEnd. A failure gives a single Error event
// instead. The parameters are values because the coroutine outlives the call that spawned it, and
// references could dangle.
asio::awaitable<void> fill_stream(std::shared_ptr<const ModelProvider> provider, Conversation conversation,
                                  std::vector<ToolSpec> tools, runtime::CancellationToken cancel,
                                  runtime::UnboundedSender<ProviderStreamEvent> out) {
  using K = ProviderStreamEvent::Kind;
  auto event = [](K kind) {
    ProviderStreamEvent e;
    e.kind = kind;
    return e;
  };
  // Declared outside the try block so that the code below can read it; the result or the exception
  // text replaces this first value.
  CompletionOutcome outcome = CompletionOutcome::failure("");
  try {
    outcome = co_await provider->complete(conversation, tools, cancel);
  } catch (const std::exception& e) {
    // The task is spawned detached, so nobody would receive the exception. Without this conversion
    // the reader would see the queue close with no reason given.
    outcome = CompletionOutcome::failure(e.what());
  }
  if (!outcome.ok()) {
    ProviderStreamEvent e = event(K::Error);
    e.text = outcome.error();
    out.send(std::move(e));
    co_return;
  }
  CompletionResponse& r = outcome.response();
  ProviderStreamEvent start = event(K::MessageStart);
  start.model = r.model;
  out.send(std::move(start));
  if (!r.text.empty()) {
    // The text arrives as one delta, since it is already complete at this point.
    ProviderStreamEvent e = event(K::TextDelta);
    e.text = std::move(r.text);
    out.send(std::move(e));
  }
  for (ToolCall& call : r.tool_uses) {
    ProviderStreamEvent e = event(K::ToolUseStart);
    e.id = call.id;
    e.name = call.name;
    out.send(std::move(e));
    // The previous event was moved into the queue, so the variable gets a fresh one before it is
    // used again.
    e = event(K::ToolInputDelta);
    e.id = call.id;
    // One delta carries the whole input, so it is complete JSON by itself.
    e.json = json::to_string(json::canonical(call.input));
    out.send(std::move(e));
    e = event(K::ToolUseEnd);
    e.id = call.id;
    out.send(std::move(e));
  }
  // Usage and stop reason travel only in this last event, so a reader has to drain the queue to
  // get them.
  ProviderStreamEvent end = event(K::MessageEnd);
  end.usage = r.usage;
  end.stop_reason = r.stop_reason;
  out.send(std::move(end));
}

}  // namespace

// Hands back the receiver without waiting for the completion; the events follow while the spawned
// task runs on the caller's executor. The unbounded queue lets the task send everything even if
// the reader is slow.
boost::asio::awaitable<runtime::QueueReceiver<ProviderStreamEvent>> stream_from_complete(
    std::shared_ptr<const ModelProvider> provider, Conversation conversation, std::vector<ToolSpec> tools,
    runtime::CancellationToken cancel) {
  auto [sender, receiver] = runtime::make_unbounded_queue<ProviderStreamEvent>();
  // The sender goes with the task: the queue closes when it ends.
  asio::co_spawn(
      co_await asio::this_coro::executor,
      fill_stream(std::move(provider), std::move(conversation), std::move(tools), std::move(cancel), std::move(sender)),
      asio::detached);
  // A structured binding is not moved from implicitly on return, so the move is written out.
  co_return std::move(receiver);
}

// The caller's keys take precedence over the environment. An empty entry counts as missing and
// falls through to the environment lookup, whose result may itself be nullopt.
std::optional<std::string> resolve_api_key(const ApiKeys& keys, std::string_view variable) {
  if (auto it = keys.find(variable); it != keys.end() && !it->second.empty()) return it->second;
  return executors::read_api_key_env(variable);
}

namespace {

// Describes one engine reached through the chat-completions adapter. The request URL is the origin
// followed directly by path, so each path brings its own leading slash.
struct ChatRow {
  ExecutorType type;
  const char* name;
  const char* key_variable;
  const char* origin_variable;
  std::string_view public_origin;
  const char* path;
};

// Origins are the API executors' settings, so one variable moves both the
// executor and the harness provider of an engine.
const ChatRow chat_rows[] = {
    {ExecutorType::Groq, "Groq", "GROQ_API_KEY", "GROQ_BASE_URL", api::kGroqOrigin, "/openai/v1/chat/completions"},
    {ExecutorType::DeepInfra, "DeepInfra", "DEEPINFRA_API_KEY", "DEEPINFRA_BASE_URL", api::kDeepInfraOrigin,
     "/v1/openai/chat/completions"},
    {ExecutorType::Cerebras, "Cerebras", "CEREBRAS_API_KEY", "CEREBRAS_BASE_URL", api::kCerebrasOrigin,
     "/v1/chat/completions"},
    {ExecutorType::TogetherAi, "Together AI", "TOGETHER_API_KEY", "TOGETHER_BASE_URL", api::kTogetherOrigin,
     "/v1/chat/completions"},
    {ExecutorType::DeepSeek, "DeepSeek", "DEEPSEEK_API_KEY", "DEEPSEEK_BASE_URL", api::kDeepSeekOrigin,
     "/chat/completions"},
    {ExecutorType::OpenAi, "OpenAI API", "OPENAI_API_KEY", "OPENAI_BASE_URL", api::kOpenAiOrigin, "/v1/chat/completions"},
    {ExecutorType::OpenRouter, "OpenRouter", "OPENROUTER_API_KEY", "OPENROUTER_BASE_URL", api::kOpenRouterOrigin,
     "/api/v1/chat/completions"},
    {ExecutorType::Mistral, "Mistral", "MISTRAL_API_KEY", "MISTRAL_BASE_URL", api::kMistralOrigin,
     "/v1/chat/completions"},
    {ExecutorType::Xai, "xAI", "XAI_API_KEY", "XAI_BASE_URL", api::kXaiOrigin, "/v1/chat/completions"},
    {ExecutorType::Glm, "GLM", "GLM_API_KEY", "GLM_BASE_URL", api::kGlmInternationalOrigin,
     "/api/coding/paas/v4/chat/completions"},
    {ExecutorType::MiniMax, "MiniMax", "MINIMAX_API_KEY", "MINIMAX_BASE_URL", api::kMiniMaxOrigin,
     "/v1/text/chatcompletion_v2"},
};

std::string model_for(ExecutorType type, const executors::ExecutorConfig& c) {
  switch (type) {
    case ExecutorType::Groq: return c.groq_model;
    case ExecutorType::DeepInfra: return c.deepinfra_model;
    case ExecutorType::Cerebras: return c.cerebras_model;
    case ExecutorType::TogetherAi: return c.together_model;
    case ExecutorType::DeepSeek: return c.deepseek_model;
    case ExecutorType::OpenAi: return c.openai_model;
    case ExecutorType::OpenRouter: return c.openrouter_model;
    case ExecutorType::Mistral: return c.mistral_model;
    case ExecutorType::Xai: return c.xai_model;
    case ExecutorType::Glm: return c.glm_model;
    case ExecutorType::MiniMax: return c.minimax_model;
    // Engines without a case get the Anthropic model name, so a new row in chat_rows needs a case
    // here too.
    default: return c.anthropic_model;
  }
}

// The gateway's base: the configuration's, else the executors' gateway
// setting (CORVANTA_GATEWAY_URL, else the public gateway), taken from the
// executors' own chat URL so that both read one setting.
std::string gateway_base(const executors::ExecutorConfig& config) {
  if (config.gateway_base_url) return *config.gateway_base_url;
  executors::ExecutorConfig probe = config;
  // Pinned to one provider so that the URL ends in the route removed below, whichever provider the
  // configuration names.
  probe.gateway_provider = "openai";
  std::string url = executors::gateway_chat_url(probe);
  constexpr std::string_view route = "/v1/openai/v1/chat/completions";
  // The cut goes by length alone: the route has 30 characters, so a URL of 55 keeps its first 25.
  // The route must therefore match what gateway_chat_url appends for this provider.
  return url.substr(0, url.size() - route.size());
}

// Chooses the wire format by upstream name: "anthropic" gets the messages route, and other valid
// names get chat completions. Without settings the upstream is "openai" and the model "gpt-4o". An
// invalid name throws before any URL is built from it.
std::shared_ptr<ModelProvider> gateway_provider(const executors::ExecutorConfig& config) {
  const std::string base = gateway_base(config);
  const std::string upstream = config.gateway_provider.value_or("openai");
  // the name becomes part of the URL that carries the gateway token
  if (!gateway::is_valid_provider(upstream)) throw executors::ExecutorError("Invalid provider: " + upstream);
  // An empty key is no key: "Bearer " with nothing after it is never sent.
  std::optional<std::string> key = config.gateway_token;
  if (key && key->empty()) key.reset();
  const std::string model = config.gateway_model.value_or("gpt-4o");
  if (upstream == "anthropic") {
    adapters::anthropic::Settings s;
    s.model = model;
    s.api_key = key;
    s.url = base + "/v1/anthropic/v1/messages";
    s.timeout_secs = config.timeout_secs;
    s.max_tokens = 16384;
    // The direct Anthropic provider in create_model_provider leaves this flag at its default; the
    // gateway expects its token as a bearer credential.
    s.bearer = true;
    s.name = "Gateway";
    s.type = ExecutorType::Gateway;
    s.missing_key_message = "Gateway API key not set ()";
    return adapters::anthropic::make_provider(std::move(s));
  }
  // No generateContent adapter exists: every other upstream, "google"
  // included, is reached through its chat-completions route.
  adapters::openai_compat::Settings s;
  s.name = "Gateway";
  s.model = model;
  s.url = base + "/v1/" + upstream + "/v1/chat/completions";
  s.api_key = key;
  s.timeout_secs = config.timeout_secs;
  s.max_tokens = 16384;
  s.type = ExecutorType::Gateway;
  return adapters::openai_compat::make_provider(std::move(s));
}

}  // namespace

// Sorts the engines into three groups: those wrapped around an executor, Anthropic and the gateway
// with their own setup, and the rest, which are looked up in chat_rows. An engine found in none of
// them ends in an ExecutorError.
std::shared_ptr<ModelProvider> create_model_provider(ExecutorType type, const executors::ExecutorConfig& config,
                                                     const ApiKeys& keys) {
  switch (type) {
    case ExecutorType::ClaudeCli:
    case ExecutorType::Gemini:
    case ExecutorType::Codex:
    case ExecutorType::Ollama: {
      // a model tool finds the keys in its environment
      executors::ExecutorConfig keyed = config;
      // The keys go into a copy because the configuration is const, and they replace variables of
      // the same name already set there.
      for (const auto& [variable, key] : keys) keyed.environment.insert_or_assign(variable, key);
      return std::make_shared<ExecutorBackedProvider>(executors::create_executor(type, keyed));
    }
    case ExecutorType::AnthropicApi: {
      adapters::anthropic::Settings s;
      s.model = config.anthropic_model;
      // A missing key is no error at this point: the provider is still created and receives an
      // empty optional.
      s.api_key = resolve_api_key(keys, "ANTHROPIC_API_KEY");
      s.url = api::origin_setting("ANTHROPIC_BASE_URL", api::kAnthropicOrigin) + "/v1/messages";
      s.timeout_secs = config.timeout_secs;
      return adapters::anthropic::make_provider(std::move(s));
    }
    case ExecutorType::Gateway: return gateway_provider(config);
    // Not a failure yet, as the table below covers the remaining engines.
    default: break;
  }
  for (const ChatRow& row : chat_rows) {
    if (row.type != type) continue;
    adapters::openai_compat::Settings s;
    s.name = row.name;
    s.model = model_for(type, config);
    s.url = api::origin_setting(row.origin_variable, row.public_origin) + row.path;
    s.api_key = resolve_api_key(keys, row.key_variable);
    s.timeout_secs = config.timeout_secs;
    s.type = type;
    // Xai and MiniMax get a window of 1,000,000 tokens and the other rows 128,000.
    s.context_window = type == ExecutorType::Xai || type == ExecutorType::MiniMax ? 1'000'000 : 128'000;
    return adapters::openai_compat::make_provider(std::move(s));
  }
  throw executors::ExecutorError("no model provider for this engine");
}

// Flattens the conversation into one prompt that ends with the last User message; anything after
// that message is left out. User "a", Assistant "b", User "c" becomes the heading, then "User: a",
// "Assistant: b" and "User: c" with blank lines between them. Without a User message the prompt is
// empty.
std::string executor_prompt(const Conversation& conversation) {
  // The message count, which is never a valid index, stands for "not found".
  std::size_t last_user = conversation.messages.size();
  // The test comes before the decrement, so the body sees the last index down to 0 and the
  // unsigned counter is never used after wrapping.
  for (std::size_t i = conversation.messages.size(); i-- > 0;)
    if (conversation.messages[i].role == MessageRole::User) {
      last_user = i;
      break;
    }
  if (last_user == conversation.messages.size()) return {};
  // Takes only the Text blocks and puts a line break between them.
  auto text_of = [](const ConversationMessage& m) {
    std::string t;
    for (const MessageContent& c : m.content) {
      if (c.kind == MessageContent::Kind::Text) {
        if (!t.empty()) t += '\n';
        t += c.text;
      }
    }
    return t;
  };
  // The executor sees one prompt: earlier turns go before the question as a
  // transcript, so a follow-up keeps its context.
  std::string transcript;
  for (std::size_t i = 0; i < last_user; ++i) {
    const ConversationMessage& m = conversation.messages[i];
    // System and Tool messages stay out, so the transcript shows that a tool was called but not
    // what it returned.
    if (m.role != MessageRole::User && m.role != MessageRole::Assistant) continue;
    std::string t = text_of(m);
    // Calls are listed by name without their input. An assistant turn made only of calls thus
    // still leaves a trace.
    for (const MessageContent& c : m.content)
      if (c.kind == MessageContent::Kind::ToolUse)
        t += (t.empty() ? "" : " ") + std::string("[tool_call: ") + c.name + "]";
    // A message holding only images has no text, and skipping it avoids a role label with nothing
    // after it.
    if (t.empty()) continue;
    transcript += m.role == MessageRole::User ? "User: " : "Assistant: ";
    transcript += t;
    transcript += "\n\n";
  }
  std::string question = text_of(conversation.messages[last_user]);
  // A first question goes out as it is, without heading or role label.
  if (transcript.empty()) return question;
  return "Conversation so far:\n\n" + transcript + "User: " + question;
}

ModelCapabilities ExecutorBackedProvider::capabilities() const {
  // the wrapped tools run their own tool loops and read image files; only
  // the Claude and Gemini tools have a streaming run
  const ExecutorType type = executor_->executor_type();
  // The values are assigned by position, so their order has to follow the struct's declaration.
  return {200'000, true, type == ExecutorType::ClaudeCli || type == ExecutorType::Gemini, true, false};
}

// The tool list is ignored, because the executor receives only the prompt and the system prompt
// and runs its own tools.
boost::asio::awaitable<CompletionOutcome> ExecutorBackedProvider::complete(const Conversation& conversation,
                                                                           const std::vector<ToolSpec>&,
                                                                           runtime::CancellationToken cancel) const {
  std::string prompt = executor_prompt(conversation);
  executors::ExecutionResult result;
  try {
    // executor_prompt covers only the messages, so the system prompt is passed separately.
    result = co_await executor_->execute(std::move(prompt), conversation.system_prompt, std::nullopt, std::move(cancel));
  } catch (const executors::ExecutorError& e) {
    // Only ExecutorError becomes a failed outcome here. Other exceptions leave the coroutine; on
    // the streaming path fill_stream catches those derived from std::exception.
    co_return CompletionOutcome::failure(e.what());
  }
  CompletionResponse r;
  // Without reported usage the field keeps its default, rather than showing counts of zero as if
  // they had been measured.
  if (result.usage)
    r.usage = CompletionUsage{result.usage->cache_creation_tokens, result.usage->cached_input_tokens,
                              result.usage->input_tokens, result.usage->output_tokens};
  r.text = std::move(result.output);
  r.model = executor_->model();
  // A successful run always counts as a finished turn and tool_uses stays empty, so the caller
  // finds no calls left to carry out.
  r.stop_reason = CompletionStopReason::of(CompletionStopReason::Kind::EndTurn);
  co_return r;
}

}  // namespace corvanta::agent::harness
