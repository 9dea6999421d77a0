#pragma once
// The engines an executor serves, with their fixed values and text forms.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanta::agent::executors {

// The engines, by fixed values that every table indexed by engine uses.
enum class ExecutorType : std::uint8_t {
  ClaudeCli = 0,
  Gemini = 1,
  Codex = 2,
  Ollama = 3,
  Groq = 4,
  DeepInfra = 5,
  Cerebras = 6,
  TogetherAi = 7,
  DeepSeek = 8,
  AnthropicApi = 9,
  OpenAi = 10,
  OpenRouter = 11,
  Mistral = 12,
  Xai = 13,
  Glm = 14,
  MiniMax = 15,
  Gateway = 16,
};
inline constexpr std::size_t executor_type_count = 17;

// Every engine in value order.
const std::array<ExecutorType, executor_type_count>& all_executor_types();

// What logs and users see for an engine ("Claude CLI", "OpenAI API",
// "Corvanta Gateway", ...); also the provider name that
// executor_config_for_session looks up when the run names none.
std::string_view text_form(ExecutorType type);

// The engine of a value, nullopt for a value past the last engine.
std::optional<ExecutorType> executor_type_from_value(std::uint8_t value);

}  // namespace corvanta::agent::executors
