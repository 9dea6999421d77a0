/*
 * Turns entries of the provider config into what a run needs: an engine, an optional model and the
 * key variables for that engine. Lookup by active key, by id or by a session's choice all end in
 * engine_of, so an entry gives the same engine and model however it was found.
 * provider_api_key_env finds its entry separately and compares engines before it hands out a key.
 * The functions keep no state between calls.
 */
#include "handlers/agents/providers.h"

#include "corvanta/agent/executors/claude/executor.h"
#include "corvanta/config/provider.h"
#include "corvanta/config/providers.h"

namespace corvanta::daemon::handlers::agents {

using config::Provider;

namespace {

// by key only: the key is what Settings marks active and what an update
// stores; names need not be unique
const Provider* active_entry(const config::ProviderConfig& providers) {
  auto it = providers.providers.find(providers.active_provider);
  // Points into the caller's map, so it is valid only while that config lives and the entry stays
  // in it.
  return it == providers.providers.end() ? nullptr : &it->second;
}

ExecutorType type_of(Provider::Kind k) {
  switch (k) {
    case Provider::Kind::anthropic:
    case Provider::Kind::anthropic_api: return ExecutorType::AnthropicApi;
    case Provider::Kind::openai: return ExecutorType::OpenAi;
    case Provider::Kind::gemini: return ExecutorType::Gemini;
    case Provider::Kind::minimax: return ExecutorType::MiniMax;
    case Provider::Kind::claude_max: return ExecutorType::ClaudeCli;
  }
  // Reached only by a value outside the listed kinds; the switch has no default, so compilers can
  // warn when a new kind is not mapped.
  return ExecutorType::ClaudeCli;
}

ActiveProvider engine_of(const Provider& p) {
  // Handled before the general case because this kind ignores the entry's own model and runs on
  // the fixed CLI model.
  if (p.kind == Provider::Kind::claude_max) {
    return {ExecutorType::ClaudeCli, std::string(agent::executors::claude::kClaudeCliModel)};
  }
  // an empty model is none: the engine's own, never an empty name sent on
  return {type_of(p.kind), p.model.empty() ? std::nullopt : std::optional<std::string>(p.model)};
}

}  // namespace

ActiveProvider active_provider_model(const config::ProviderConfig& providers) {
  const Provider* p = active_entry(providers);
  if (!p) return {};
  return engine_of(*p);
}

std::optional<ActiveProvider> provider_model(const config::ProviderConfig& providers, const std::string& provider_id) {
  auto it = providers.providers.find(provider_id);
  if (it == providers.providers.end()) return std::nullopt;
  return engine_of(it->second);
}

ActiveProvider session_provider_model(const config::ProviderConfig& providers, const std::optional<std::string>& chosen,
                                      bool* chosen_gone) {
  if (chosen_gone != nullptr) *chosen_gone = false;
  if (chosen && !chosen->empty()) {
    if (auto engine = provider_model(providers, *chosen)) return *engine;
    // Set only for a non-empty id that is not in the map; no choice or an empty one falls to the
    // active entry with the flag still false.
    if (chosen_gone != nullptr) *chosen_gone = true;
  }
  return active_provider_model(providers);
}

std::map<std::string, std::string> provider_api_key_env(const config::ProviderConfig& providers, ExecutorType type,
                                                        const std::optional<std::string>& provider_id) {
  const Provider* p = nullptr;
  if (provider_id) {
    if (auto it = providers.providers.find(*provider_id); it != providers.providers.end()) p = &it->second;
  }
  if (!p) p = active_entry(providers);
  // The engine must match, or one service's key would reach another: with a gemini entry and type
  // OpenAi the map stays empty.
  if (!p || type_of(p->kind) != type || p->api_key.empty()) return {};
  std::map<std::string, std::string> out;
  for (std::string_view variable : config::key_variables(p->kind)) out.emplace(variable, p->api_key);
  return out;
}

}  // namespace corvanta::daemon::handlers::agents
