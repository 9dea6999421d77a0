#pragma once
// What the turn roads share that needs no runtime: the executor settings of
// a configuration, the key variable an unavailable engine names, the CLI's
// session retries, the gateway's vision request.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/agent/chat_orchestrator/run_state.h"
#include "corvanta/agent/executors/config.h"
#include "corvanta/json/value.h"

namespace corvanta::agent::chat_orchestrator {

// The settings executor_config_for_session reads of a configuration.
executors::SessionRunSettings session_settings(const OrchestratorConfig& config);

// The variable named in "Check API key ({}) is set." ("" for Ollama and the
// gateway, which take none).
std::string_view api_key_variable(executors::ExecutorType type);

// The CLI's names of what the turn refuses to the CLI: the configured
// disallowed list, else the orchestrator's blocked list, as cli_tool_names
// maps them.
std::vector<std::string> cli_blocked_names(const OrchestratorConfig& config);

// A CLI run refused over its session: the id names no conversation yet
// (retry with --session-id) or one that a run already started (retry with
// --resume).
enum class CliRetry { none, fresh, resume };
CliRetry cli_session_retry(std::string_view error);

inline constexpr std::string_view kVisionDefaultModel = "claude-sonnet-4-20250514";

// "{gateway}/v1/{route}": anthropic/v1/messages for "anthropic",
// google/v1/generateContent for "google", else {provider}/v1/chat/completions
// (exact comparisons, no slash clean-up).
std::string vision_url(std::string_view gateway_url, std::string_view provider);
// {"max_tokens":4096,"messages":[{"content":[...],"role":"user"}],"model":...,"system":...}
std::string vision_body(const OrchestratorConfig& config, std::string_view message);

struct VisionRequest {
  std::string url;
  std::string key;
  std::string body;
  std::chrono::milliseconds timeout{120'000};
};
// The answer text, or the failure that sends the turn to the agent loop.
struct VisionAnswer {
  std::optional<std::string> text;
  std::string failure;
};
// The answer of a reply body: the first text block of "content", else the
// first choice's message content (or reasoning_content); nullopt for any
// other shape.
std::optional<std::string> vision_answer_text(const json::Value& reply);
// Blocks: run it on the blocking pool.
VisionAnswer send_vision_request(const VisionRequest& request, std::stop_token stop);

}  // namespace corvanta::agent::chat_orchestrator
