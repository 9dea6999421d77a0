#pragma once
// The provider-API executors: the OpenAI-compatible family (OpenAI, Groq,
// DeepInfra, Cerebras, Together AI, DeepSeek, OpenRouter, Mistral, xAI and
// the maker's gateway), Anthropic's Messages API, GLM and MiniMax. Each run
// is one non-streaming request through the project's HTTP client on the
// blocking pool; a key goes to its own provider only and shows masked.
//
// Hosts are settings: <ENGINE>_BASE_URL (ANTHROPIC_, OPENAI_, GROQ_,
// DEEPINFRA_, CEREBRAS_, TOGETHER_, DEEPSEEK_, OPENROUTER_, MISTRAL_, XAI_,
// GLM_, MINIMAX_) names an origin that replaces the public one; the paths
// stay.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/agent/executors/executor.h"

namespace corvanta::json {
class Value;
}

namespace corvanta::agent::executors {

// One engine of the chat-completions family, as the factory fills it.
struct OpenAiCompatSettings {
  std::string name;     // "OpenAI", "Groq", ...: in log lines and errors
  std::string url;      // the complete endpoint, used unchanged
  std::string api_key;  // empty: no key configured
  std::string model;
  std::map<std::string, std::string> headers;  // extra headers, replacing same-named ones
  std::uint64_t timeout_secs = 86400;
  std::uint32_t max_tokens = 8192;
  float temperature = 0.7F;
  ExecutorType executor_type = ExecutorType::OpenAi;
  // Set when the endpoint's host setting is unusable: every run fails with it.
  std::optional<std::string> setting_error;
};
std::unique_ptr<Executor> make_openai_compat_executor(OpenAiCompatSettings settings);

struct AnthropicApiSettings {
  std::string model;
  std::optional<std::string> api_key;  // an empty key counts as present
  std::uint64_t timeout_secs = 86400;
  std::uint32_t max_tokens = 8192;
};
std::unique_ptr<Executor> make_anthropic_api_executor(AnthropicApiSettings settings);

struct GlmSettings {
  std::string model;
  std::optional<std::string> api_key;
  std::uint64_t timeout_secs = 86400;
  bool use_international = true;  // the coding endpoint; else the mainland one
};
std::unique_ptr<Executor> make_glm_executor(GlmSettings settings);

struct MiniMaxSettings {
  std::string model;
  std::optional<std::string> api_key;
  std::uint64_t timeout_secs = 86400;
  bool use_anthropic = true;  // the coding plan's Messages endpoint; else chat completions
};
std::unique_ptr<Executor> make_minimax_executor(MiniMaxSettings settings);

// What a 2xx answer of each engine holds: the output and the usage (the
// duration is the caller's). Each throws ExecutorError "Failed to parse
// {engine} response: {reader's text}" for a body that does not read.
// `name` is the engine's name in that text; a MiniMax answer is read as
// Messages or as chat completions, as its endpoint answers.
ExecutionResult read_openai_compat_answer(std::string_view body, std::string_view name);
ExecutionResult read_anthropic_api_answer(std::string_view body);
ExecutionResult read_glm_answer(std::string_view body);
ExecutionResult read_minimax_answer(std::string_view body, bool anthropic_style);

// The factory's part for these engines: the executor of an API engine built
// from the configuration and the environment (keys read now), or nullptr for
// an engine that is not an API engine.
std::unique_ptr<Executor> create_api_executor(ExecutorType type, const ExecutorConfig& config);

}  // namespace corvanta::agent::executors
