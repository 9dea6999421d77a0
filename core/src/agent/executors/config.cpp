#include "corvanta/agent/executors/config.h"

#include <fmt/format.h>

#include "corvanta/agent/executors/executor_type.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::executors {

namespace {

// The model field of an engine; nullptr for the Claude CLI, which runs the
// tool's own default model, and for the gateway, whose model is
// gateway_model.
std::string* model_field(ExecutorConfig& c, ExecutorType type) {
  switch (type) {
    case ExecutorType::ClaudeCli: return nullptr;
    case ExecutorType::Gemini: return &c.gemini_model;
    case ExecutorType::Codex: return &c.codex_model;
    case ExecutorType::Ollama: return &c.ollama_model;
    case ExecutorType::Groq: return &c.groq_model;
    case ExecutorType::DeepInfra: return &c.deepinfra_model;
    case ExecutorType::Cerebras: return &c.cerebras_model;
    case ExecutorType::TogetherAi: return &c.together_model;
    case ExecutorType::DeepSeek: return &c.deepseek_model;
    case ExecutorType::AnthropicApi: return &c.anthropic_model;
    case ExecutorType::OpenAi: return &c.openai_model;
    case ExecutorType::OpenRouter: return &c.openrouter_model;
    case ExecutorType::Mistral: return &c.mistral_model;
    case ExecutorType::Xai: return &c.xai_model;
    case ExecutorType::Glm: return &c.glm_model;
    case ExecutorType::MiniMax: return &c.minimax_model;
    case ExecutorType::Gateway: return nullptr;
  }
  return nullptr;
}

// "{NAME}_API_KEY": ASCII letters upper-cased, "-" as "_", the rest kept.
std::string key_variable(std::string_view provider) {
  std::string name;
  name.reserve(provider.size() + 8);
  for (char c : provider) {
    if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else if (c == '-') {
      name += '_';
    } else {
      name += c;
    }
  }
  return fmt::format("{}_API_KEY", name);
}

}  // namespace

ExecutorConfig default_executor_config() { return ExecutorConfig{}; }

std::optional<std::string> default_model(ExecutorType type) {
  ExecutorConfig c = default_executor_config();
  if (const std::string* field = model_field(c, type)) return *field;
  return std::nullopt;
}

ExecutorConfig executor_config_for_session(const SessionRunSettings& run) {
  ExecutorConfig c = default_executor_config();
  c.gateway_base_url = run.gateway_base_url;
  c.gateway_token = run.gateway_token;
  c.gateway_model = run.model;
  c.gateway_provider = run.provider_name;
  c.timeout_secs = 86400;
  if (run.model) {
    if (std::string* field = model_field(c, run.engine)) *field = *run.model;
  }
  if (!run.provider_lookup) return c;

  const std::string provider = run.provider_name ? *run.provider_name : std::string(text_form(run.engine));
  const SessionRunSettings::ProviderEntry* entry = nullptr;
  for (const auto& e : run.providers) {
    if (e.name == provider) {
      entry = &e;
      break;
    }
  }
  if (!entry) return c;
  // A key and an address are used only as a pair that belongs together: the
  // run's own (both, or what it gave), or the entry's base address with the
  // key found for that provider. A looked-up key never goes to an address
  // the run named, nor to the gateway's default; the run's token never goes
  // to an entry's address.
  if (c.gateway_token || c.gateway_base_url || !entry->base_url) return c;
  c.gateway_base_url = entry->base_url;
  if (auto key = text::utf8_env(key_variable(provider).c_str())) c.gateway_token = std::move(*key);
  return c;
}

}  // namespace corvanta::agent::executors
