#pragma once
// The provider of providers.json that a run answers on, with its engine,
// its model and the key it hands to that engine. Chat turns, the budget's
// estimate and agent runs read it alike.

#include <map>
#include <optional>
#include <string>

#include "corvanta/agent/executors/executor_type.h"

namespace corvanta::config {
struct ProviderConfig;
}

namespace corvanta::daemon::handlers::agents {

using agent::executors::ExecutorType;

struct ActiveProvider {
  ExecutorType type = ExecutorType::ClaudeCli;
  std::optional<std::string> model;  // none: the engine's own
};
// The active providers.json entry, the one whose key is active_provider
// (the entry Settings marks active): its engine and model. anthropic and
// anthropic-api the Anthropic API, openai the OpenAI API, gemini Gemini,
// minimax MiniMax, each with the entry's model (none when it is empty);
// claude-max the Claude CLI with claude-sonnet-4-20250514; no such entry
// the Claude CLI without a model.
ActiveProvider active_provider_model(const config::ProviderConfig& providers);
// The entry `provider_id` of providers.json, as active_provider_model tells
// the active one; none when the file does not hold it.
std::optional<ActiveProvider> provider_model(const config::ProviderConfig& providers, const std::string& provider_id);
// What a session's turn runs on: the entry the session chose (`chosen`,
// from provider_override:<session>) while providers.json holds it, else
// the active one; `chosen_gone` tells that the file no longer holds the
// choice.
ActiveProvider session_provider_model(const config::ProviderConfig& providers, const std::optional<std::string>& chosen,
                                      bool* chosen_gone = nullptr);
// The stored key of the entry `provider_id` (the active entry when none is
// given or the file no longer holds it) under the variable names its engine
// reads (GEMINI_API_KEY and GOOGLE_API_KEY for gemini), when that engine is
// `type` and the key is not empty; else nothing, and the engine falls back
// to the environment.
std::map<std::string, std::string> provider_api_key_env(const config::ProviderConfig& providers, ExecutorType type,
                                                        const std::optional<std::string>& provider_id = std::nullopt);

}  // namespace corvanta::daemon::handlers::agents
