#pragma once
// The HTTP model providers: the Anthropic messages API and the
// chat-completions protocol. Each holds one HTTP client (redirects off, so
// a key header never reaches another host) reused by its calls; keys travel
// only in their header and never appear in a log line or an error text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/agent/harness/model_provider.h"
#include "corvanta/json/value.h"

namespace corvanta::agent::harness::adapters {

namespace anthropic {
struct Settings {
  std::string model;
  std::optional<std::string> api_key;  // absent: not available
  std::string url;                     // the complete messages address
  std::uint64_t timeout_secs = 86400;
  std::uint32_t max_tokens = 8192;
  // The gateway's route sends its key as a bearer token.
  bool bearer = false;
  std::string name = "Anthropic API";
  ExecutorType type = ExecutorType::AnthropicApi;
  std::string missing_key_message = "ANTHROPIC_API_KEY not set";
  // sent only when set
  std::optional<float> temperature;
};
// The messages address: the ANTHROPIC_BASE_URL origin (else the public one)
// and "/v1/messages". Throws ExecutorError for a setting that is no origin.
std::string messages_url();
// The request body: model, messages, max_tokens, system (when set), tools
// (when any), stream false.
std::string request_body(const Settings& s, const Conversation& conversation, const std::vector<ToolSpec>& tools);
json::Value to_anthropic_messages(const std::vector<ConversationMessage>& messages);
// The answer of a 2xx body; throws std::runtime_error with the reader's message.
CompletionResponse read_response(std::string_view body);
std::shared_ptr<ModelProvider> make_provider(Settings settings);
}  // namespace anthropic

namespace openai_compat {
struct Settings {
  std::string name;
  std::string model;
  std::string url;  // the complete chat-completions address
  std::optional<std::string> api_key;
  std::uint64_t timeout_secs = 86400;
  std::uint32_t max_tokens = 8192;
  float temperature = 0.7f;
  ExecutorType type = ExecutorType::OpenAi;
  std::uint64_t context_window = 128'000;
};
std::string request_body(const Settings& s, const Conversation& conversation, const std::vector<ToolSpec>& tools);
json::Value to_openai_messages(const Conversation& conversation);
// The answer of a 2xx body; throws std::runtime_error with the reader's message.
CompletionResponse read_response(std::string_view body);
std::shared_ptr<ModelProvider> make_provider(Settings settings);
// The chat-completions address of OpenAI: the OPENAI_BASE_URL origin (else
// the public one) and "/v1/chat/completions". Throws ExecutorError for a
// setting that is no origin.
std::string openai_url();
// The variable a missing-key message names for a provider type ("" for the gateway).
std::string_view key_variable(ExecutorType type);
}  // namespace openai_compat

}  // namespace corvanta::agent::harness::adapters
