#pragma once
// ExecutorConfig: what the executor factory and the harness's model-provider
// factory build an engine from: one model per engine, the maker's gateway,
// and the limits of one run.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/agent/executors/executor_type.h"

namespace corvanta::agent::executors {

struct ExecutorConfig {
  std::string ollama_model = "llama3.2";
  std::string gemini_model = "gemini-2.0-flash";
  std::string codex_model = "gpt-4o";
  std::string groq_model = "llama-3.3-70b-versatile";
  std::string deepinfra_model = "meta-llama/Llama-3.3-70B-Instruct";
  std::string cerebras_model = "llama-3.3-70b";
  std::string together_model = "meta-llama/Llama-3.3-70B-Instruct-Turbo";
  std::string deepseek_model = "deepseek-chat";
  std::string anthropic_model = "claude-sonnet-4-20250514";
  std::string openai_model = "gpt-4o";
  std::string openrouter_model = "google/gemini-2.0-flash-001";
  std::string mistral_model = "mistral-large-latest";
  std::string xai_model = "grok-2";
  std::string glm_model = "glm-4.7";
  std::string minimax_model = "MiniMax-M2.1";
  std::optional<std::string> gateway_base_url;  // absent: the gateway's default address
  std::optional<std::string> gateway_token;     // absent: empty key
  std::optional<std::string> gateway_model;     // absent: "gpt-4o"
  std::optional<std::string> gateway_provider;  // absent: "openai"
  // The time limit of one run (24 hours).
  std::uint64_t timeout_secs = 86400;
  // How long a model CLI may take to exit once it has printed its result
  // before its process group is stopped.
  std::uint64_t exit_wait_secs = 10;
  // Variables set in the environment of a model tool's child, over the
  // daemon's own (a provider key kept in providers.json): keys reach a
  // child this way only, never on its command line.
  std::map<std::string, std::string> environment;

  friend bool operator==(const ExecutorConfig&, const ExecutorConfig&) = default;
};

// The defaults above.
ExecutorConfig default_executor_config();

// The model an engine's turns go out with when the run names none (the
// defaults above); none for the Claude CLI, which runs the tool's own, and
// for the gateway, whose model the gateway picks.
std::optional<std::string> default_model(ExecutorType type);

// What executor_config_for_session reads of an orchestrator run (the
// orchestrator fills it from its run configuration).
struct SessionRunSettings {
  struct ProviderEntry {
    std::string name;
    std::optional<std::string> base_url;
  };
  ExecutorType engine = ExecutorType::ClaudeCli;
  std::optional<std::string> model;
  std::optional<std::string> gateway_base_url;
  std::optional<std::string> gateway_token;
  std::optional<std::string> provider_name;
  // Look the provider up in `providers` for a key and a base address.
  bool provider_lookup = false;
  std::vector<ProviderEntry> providers;
};

// The configuration of one orchestrator run: the defaults with the run's
// gateway values and model (also in its engine's model field), a 24-hour
// limit, and, with provider_lookup, the first entry named exactly like the
// provider (the run's provider name, else the engine's text form) filling
// what the run left absent: gateway_token from "{NAME}_API_KEY" (upper-case,
// "-" as "_") and gateway_base_url from the entry. Never fails.
ExecutorConfig executor_config_for_session(const SessionRunSettings& run);

}  // namespace corvanta::agent::executors
