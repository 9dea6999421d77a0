/*
 * Holds what the engines share: display names, the turning of stored numbers into engine values,
 * readers for keys and base addresses in the environment, the gateway's chat URL and the factory.
 * create_executor offers each type to create_api_executor first and builds the command-line
 * engines and Ollama itself. Key and address readers both go through non_empty_env, so a variable
 * set to an empty string counts as unset for either. Engine values double as array indexes, so the
 * name table and executor_type_count must change together with the enum.
 */
#include "corvanta/agent/executors/executor.h"

#include "corvanta/agent/executors/api_executors.h"

#include <cstdlib>

#include <fmt/format.h>

#include "corvanta/agent/executors/claude/executor.h"
#include "corvanta/agent/executors/codex.h"
#include "corvanta/agent/executors/gemini.h"
#include "corvanta/agent/executors/ollama.h"
#include "corvanta/gateway/provider_routes.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::executors {

namespace {

// Indexed by the numeric value of ExecutorType, so an entry's place is its meaning.
// executor_config_for_session also compares this text with provider names when a run gives none,
// so a new spelling changes which entry matches.
constexpr std::array<std::string_view, executor_type_count> kTextForms = {
    "Claude CLI",  "Gemini CLI", "Codex CLI",        "Ollama",     "Groq",       "DeepInfra", "Cerebras",
    "Together AI", "DeepSeek",   "Anthropic API",    "OpenAI API", "OpenRouter", "Mistral",   "xAI",
    "GLM-4",       "MiniMax",    "Corvanta Gateway",
};

// Where the maker's gateway answers unless CORVANTA_GATEWAY_URL says otherwise.
constexpr std::string_view kDefaultGatewayUrl = "https://gateway.corvanta.dev";

std::optional<std::string> non_empty_env(std::string_view name) {
  // A string_view need not end in a null character, so the name is copied into a std::string
  // before c_str.
  auto value = text::utf8_env(std::string(name).c_str());
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

const std::array<ExecutorType, executor_type_count>& all_executor_types() {
  static const auto all = [] {
    std::array<ExecutorType, executor_type_count> out{};
    // The cast relies on engine values that run from 0 to executor_type_count - 1 without gaps.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<ExecutorType>(i);
    return out;
  }();
  return all;
}

std::string_view text_form(ExecutorType type) {
  const auto i = static_cast<std::size_t>(type);
  return i < kTextForms.size() ? kTextForms[i] : std::string_view("unknown engine");
}

std::optional<ExecutorType> executor_type_from_value(std::uint8_t value) {
  if (value >= executor_type_count) return std::nullopt;
  return static_cast<ExecutorType>(value);
}

std::optional<std::string> read_api_key_env(std::string_view name, std::optional<std::string_view> alternate) {
  // The alternate counts only when the first name is unset or empty.
  if (auto v = non_empty_env(name)) return v;
  if (alternate) return non_empty_env(*alternate);
  return std::nullopt;
}

// Builds the error and leaves the throw to the caller. With "GLM" and no reason the text is "GLM
// answered with no content"; a reason follows in parentheses.
ExecutorError no_content(std::string_view engine, std::string_view why) {
  if (why.empty()) return ExecutorError(fmt::format("{} answered with no content", engine));
  return ExecutorError(fmt::format("{} answered with no content ({})", engine, why));
}

std::string base_url_setting(std::string_view variable, std::string_view fallback) {
  std::string url(fallback);
  if (auto v = non_empty_env(variable)) url = std::move(*v);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A provider name that would leave its chat route ("../..", "a?b") is
// refused: the URL carries the gateway token.
std::string gateway_chat_url(const ExecutorConfig& config) {
  // The config's own address wins; the environment and the built-in default count only when it has
  // none.
  std::string base =
      config.gateway_base_url ? *config.gateway_base_url : base_url_setting("CORVANTA_GATEWAY_URL", kDefaultGatewayUrl);
  const std::string provider = config.gateway_provider.value_or("openai");
  const std::optional<std::string> path = gateway::provider_route(provider);
  if (!path) throw ExecutorError(fmt::format("Invalid provider: {}", provider));
  return fmt::format("{}/v1/{}", base, *path);
}

std::unique_ptr<Executor> create_executor(ExecutorType type, const ExecutorConfig& config) {
  // A null result passes the type on to the switch.
  if (auto api_executor = create_api_executor(type, config)) return api_executor;
  switch (type) {
    case ExecutorType::ClaudeCli:
      // no model: the tool runs its own default
      return std::make_unique<claude::ClaudeCliExecutor>(config);
    case ExecutorType::Gemini: {
      auto gemini = std::make_unique<gemini::GeminiExecutor>(config.gemini_model, config.timeout_secs);
      gemini->environment = config.environment;
      return gemini;
    }
    case ExecutorType::Codex: {
      auto codex = std::make_unique<codex::CodexExecutor>(config.codex_model, config.timeout_secs);
      codex->environment = config.environment;
      return codex;
    }
    case ExecutorType::Ollama:
      return std::make_unique<ollama::OllamaExecutor>(
          config.ollama_model, base_url_setting("OLLAMA_BASE_URL", "http://localhost:11434"), config.timeout_secs);
    case ExecutorType::Groq:
    case ExecutorType::DeepInfra:
    case ExecutorType::Cerebras:
    case ExecutorType::TogetherAi:
    case ExecutorType::DeepSeek:
    case ExecutorType::AnthropicApi:
    case ExecutorType::OpenAi:
    case ExecutorType::OpenRouter:
    case ExecutorType::Mistral:
    case ExecutorType::Xai:
    case ExecutorType::Glm:
    case ExecutorType::MiniMax:
    case ExecutorType::Gateway: break;  // built by create_api_executor above
  }
  // Reached by a value outside the enum, or by one of the API types above if create_api_executor
  // returned null for it.
  throw ExecutorError(fmt::format("Unknown engine value {}", static_cast<unsigned>(type)));
}

}  // namespace corvanta::agent::executors
