#pragma once
// The provider names that may stand in a gateway path, the chat route of
// each, and the readers that find the text in a one-shot model answer.

#include <optional>
#include <string>
#include <string_view>

#include "corvanta/json/value.h"

namespace corvanta::gateway {

// A provider name that may stand in a gateway path: 1 to 64 ASCII letters,
// digits, '-', '_' and '.', and neither "." nor "..". The name is put into
// the URL as it is, so anything else could reach another gateway route with
// the caller's bearer token.
// Inline, so that the executors, which make the same route, need nothing
// else of this module.
inline bool is_valid_provider(std::string_view provider) {
  if (provider.empty() || provider.size() > 64 || provider == "." || provider == "..") return false;
  for (const char c : provider) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

// The provider's chat route below the gateway's "/v1/":
// "anthropic/v1/messages", "google/v1/generateContent", else
// "{provider}/v1/chat/completions" (names compared exactly). None for a
// provider that is_valid_provider refuses: GatewayClient::proxy_provider_request
// then throws std::invalid_argument "Invalid provider: {}" and sends nothing.
inline std::optional<std::string> provider_route(std::string_view provider) {
  if (!is_valid_provider(provider)) return std::nullopt;
  if (provider == "anthropic") return "anthropic/v1/messages";
  if (provider == "google") return "google/v1/generateContent";
  return std::string(provider) + "/v1/chat/completions";
}

// The answer readers of the one-shot model calls, tried in this order.
// The first text of a messages-style `content` array: the first element
// that is an object whose `type` is "text" and whose `text` is a string
// (an empty one counts). None without an array or such an element.
std::optional<std::string> extract_anthropic_text(const json::Value* content);
// `found` when it holds a text; else the first choice's `message.content`
// of a chat-completions answer when it is a non-empty string.
std::optional<std::string> extract_openai_message_content(std::optional<std::string> found, const json::Value& answer);
// The same walk ending at `message.reasoning_content`.
std::optional<std::string> extract_openai_reasoning_content(std::optional<std::string> found, const json::Value& answer);

}  // namespace corvanta::gateway
