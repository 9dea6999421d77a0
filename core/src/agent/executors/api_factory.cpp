// The factory's table of API engines: endpoint, key variables, model, token
// limit and extra headers of each.

#include <fmt/format.h>

#include "agent/executors/api_settings.h"
#include "corvanta/agent/executors/api_executors.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::executors {
namespace {

std::optional<std::string> env(const char* name) { return text::utf8_env(name); }

// One row per engine that differs from the others only in data; compat_executor turns a row into
// settings.
struct CompatEngine {
  ExecutorType type;
  std::string_view name;
  std::string_view origin_variable;
  std::string_view public_origin;
  // Begins with "/", since it is joined directly to an origin that has lost its trailing slash.
  std::string_view path;
  const char* key_variable;
  const char* alternate_key;  // read with read_api_key_env when set
  // A pointer to member, so a constant table can name the config field whose value is read later
  // with config.*e.model.
  std::string ExecutorConfig::*model;
  std::uint32_t max_tokens;
};

constexpr CompatEngine kCompat[] = {
    {ExecutorType::Groq, "Groq", "GROQ_BASE_URL", api::kGroqOrigin, "/openai/v1/chat/completions", "GROQ_API_KEY",
     nullptr, &ExecutorConfig::groq_model, 8192},
    {ExecutorType::DeepInfra, "DeepInfra", "DEEPINFRA_BASE_URL", api::kDeepInfraOrigin, "/v1/openai/chat/completions",
     "DEEPINFRA_API_KEY", nullptr, &ExecutorConfig::deepinfra_model, 4096},
    {ExecutorType::Cerebras, "Cerebras", "CEREBRAS_BASE_URL", api::kCerebrasOrigin, "/v1/chat/completions",
     "CEREBRAS_API_KEY", nullptr, &ExecutorConfig::cerebras_model, 8192},
    {ExecutorType::TogetherAi, "Together AI", "TOGETHER_BASE_URL", api::kTogetherOrigin, "/v1/chat/completions",
     "TOGETHER_API_KEY", "TOGETHERAI_API_KEY", &ExecutorConfig::together_model, 4096},
    {ExecutorType::DeepSeek, "DeepSeek", "DEEPSEEK_BASE_URL", api::kDeepSeekOrigin, "/v1/chat/completions",
     "DEEPSEEK_API_KEY", nullptr, &ExecutorConfig::deepseek_model, 8192},
    {ExecutorType::OpenAi, "OpenAI", "OPENAI_BASE_URL", api::kOpenAiOrigin, "/v1/chat/completions", "OPENAI_API_KEY",
     nullptr, &ExecutorConfig::openai_model, 16384},
    {ExecutorType::OpenRouter, "OpenRouter", "OPENROUTER_BASE_URL", api::kOpenRouterOrigin, "/api/v1/chat/completions",
     "OPENROUTER_API_KEY", nullptr, &ExecutorConfig::openrouter_model, 8192},
    {ExecutorType::Mistral, "Mistral", "MISTRAL_BASE_URL", api::kMistralOrigin, "/v1/chat/completions",
     "MISTRAL_API_KEY", nullptr, &ExecutorConfig::mistral_model, 8192},
    {ExecutorType::Xai, "xAI", "XAI_BASE_URL", api::kXaiOrigin, "/v1/chat/completions", "XAI_API_KEY", "GROK_API_KEY",
     &ExecutorConfig::xai_model, 8192},
};

// A missing key does not stop construction: api_key becomes an empty string and the executor is
// still made.
std::unique_ptr<Executor> compat_executor(const CompatEngine& e, const ExecutorConfig& config) {
  OpenAiCompatSettings s;
  s.name = std::string(e.name);
  s.executor_type = e.type;
  s.model = config.*e.model;
  s.max_tokens = e.max_tokens;
  s.timeout_secs = config.timeout_secs;
  if (e.alternate_key != nullptr) {
    s.api_key = read_api_key_env(e.key_variable, e.alternate_key).value_or("");
  } else {
    s.api_key = env(e.key_variable).value_or("");
  }
  // An invalid origin is recorded rather than thrown, so the caller still gets an executor that
  // carries the reason. origin_setting throws before the assignment, so s.url keeps its initial
  // value in that case.
  try {
    s.url = api::origin_setting(e.origin_variable, e.public_origin) + std::string(e.path);
  } catch (const ExecutorError& error) {
    s.setting_error = error.what();
  }
  // Extra headers depend on the type and not on a table column; the other rows add none.
  if (e.type == ExecutorType::Cerebras) s.headers.emplace("X-Cerebras-3rd-Party-Integration", "corvanta");
  if (e.type == ExecutorType::OpenRouter) {
    s.headers.emplace("HTTP-Referer", api::corvanta_site());
    s.headers.emplace("X-Title", "Corvanta");
  }
  return make_openai_compat_executor(std::move(s));
}

// "1", or "true" in any letter case, asks for MiniMax's chat-completions style.
bool minimax_openai_style() {
  const auto v = env("MINIMAX_USE_OPENAI");
  if (!v) return false;
  if (*v == "1") return true;
  // Only a four-character value can be "true", so " true" or "yes" ends here with false.
  if (v->size() != 4) return false;
  std::string lower = *v;
  // Folds ASCII letters by hand, independent of the locale: "TRUE" and "True" both match.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "true";
}

}  // namespace

// Looks in the table first, then handles the engines whose settings have another shape. A type
// known to neither gives nullptr, which the caller must check before use.
std::unique_ptr<Executor> create_api_executor(ExecutorType type, const ExecutorConfig& config) {
  for (const CompatEngine& e : kCompat) {
    if (e.type == type) return compat_executor(e, config);
  }
  switch (type) {
    case ExecutorType::Gateway: {
      // the gateway's own token goes to the gateway's address, which both
      // came from the same run or lookup (executor_config_for_session)
      OpenAiCompatSettings s;
      s.name = std::string(text_form(ExecutorType::Gateway));
      s.executor_type = ExecutorType::Gateway;
      s.api_key = config.gateway_token.value_or("");
      // The default applies only when no model is given; an empty string that is present is kept
      // as it is.
      s.model = config.gateway_model.value_or("gpt-4o");
      s.max_tokens = 8192;
      s.timeout_secs = config.timeout_secs;
      s.url = gateway_chat_url(config);
      return make_openai_compat_executor(std::move(s));
    }
    case ExecutorType::AnthropicApi:
      // The key is passed on as an optional, so an unset variable stays distinguishable from an
      // empty one, unlike in compat_executor.
      return make_anthropic_api_executor({config.anthropic_model, env("ANTHROPIC_API_KEY"), config.timeout_secs, 8192});
    case ExecutorType::Glm: {
      GlmSettings s{config.glm_model, std::nullopt, config.timeout_secs, false};
      // ZAI_API_KEY takes precedence over the two other variables and selects the international
      // service whatever the model is.
      if (auto zai = env("ZAI_API_KEY")) {
        s.api_key = std::move(zai);
        s.use_international = true;
      } else {
        s.api_key = env("GLM_API_KEY");
        // ZHIPU_API_KEY is looked up only when GLM_API_KEY yields no value.
        if (!s.api_key) s.api_key = env("ZHIPU_API_KEY");
        // Without a ZAI_API_KEY the model name decides by a plain substring search: "glm-4.7" goes
        // international, "glm-4.6" does not.
        s.use_international = config.glm_model.find("4.7") != std::string::npos;
      }
      return make_glm_executor(std::move(s));
    }
    case ExecutorType::MiniMax:
      // The last field is the negated switch: it is true unless MINIMAX_USE_OPENAI asks for the
      // chat-completions style.
      return make_minimax_executor(
          {config.minimax_model, env("MINIMAX_API_KEY"), config.timeout_secs, !minimax_openai_style()});
    default: return nullptr;
  }
}

}  // namespace corvanta::agent::executors
