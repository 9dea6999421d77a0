#pragma once
// The sidekick's model client: one primary provider and an ordered list of
// fallback providers, asked for a whole answer or for a stream of events.
// Two wire formats are spoken: Anthropic Messages for the Anthropic kind,
// OpenAI-compatible chat completions for every other kind.
//
// The conversation records (llm_types.h) are provider-neutral; the codecs
// below turn them into each format's JSON (every object with its keys in ascending byte
// order) and read answers back. The codecs are pure and cannot fail.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvanta/http/client.h"
#include "corvanta/json/value.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/queue.h"
#include "corvanta/sidekick/llm_types.h"

namespace corvanta::sidekick::llm_client {

// What a streamed answer delivers, in order: text pieces and tool uses as
// they complete, then Done. Before a fallback provider is asked, Fallback
// says that what the failed attempt sent is void.
namespace stream_event {
struct TextDelta {
  std::string text;
};
struct Done {
  TokenUsage usage;
  std::optional<StopReason> stop_reason;
  std::string model;  // the model of the provider that answered
};
struct Fallback {
  std::string failed_provider;  // the provider kind's display name
  std::string next_provider;
  std::string reason;  // the failed attempt's error text
};
}  // namespace stream_event
using LlmStreamEvent = std::variant<stream_event::TextDelta, ToolUseBlock, stream_event::Done, stream_event::Fallback>;
using StreamSender = runtime::BoundedSender<LlmStreamEvent>;

// ---------------------------------------------------------------------------
// Errors

struct LlmError {
  enum class Kind { Network, Api, Parse, RateLimited, AllProvidersFailed };

  Kind kind = Kind::Network;
  std::string message;                          // Network, Api, Parse
  std::uint16_t status = 0;                     // Api
  std::optional<std::uint64_t> retry_after_ms;  // RateLimited
  std::shared_ptr<const LlmError> primary;      // AllProvidersFailed
  std::size_t fallbacks_tried = 0;              // AllProvidersFailed

  static LlmError network(std::string text);
  static LlmError api(std::uint16_t status, std::string message);
  static LlmError parse(std::string text);
  static LlmError rate_limited(std::optional<std::uint64_t> retry_after_ms);
  static LlmError all_providers_failed(LlmError primary, std::size_t fallbacks_tried);
};

// "Network error: {}", "API error ({}): {}", "Parse error: {}", "Rate
// limited" [+ " (retry after {}ms)"], "All providers failed (primary: {}, {}
// fallback(s) tried)".
std::string format_llm_error(const LlmError& error);
// Network, RateLimited and Api 429 or >= 500.
bool is_retryable(const LlmError& error);

// The "retry-after" header as milliseconds: an optional "+" and decimal
// seconds that fit, times 1000 without overflow; anything else (a date, a
// fraction, a sign) gives none.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// ---------------------------------------------------------------------------
// Providers

struct LlmProviderKind {
  enum class Tag { Anthropic, OpenAi, Google, OpenRouter, Custom };
  Tag tag = Tag::Anthropic;
  std::string base_url;  // Custom only

  static LlmProviderKind anthropic() { return {Tag::Anthropic, {}}; }
  static LlmProviderKind openai() { return {Tag::OpenAi, {}}; }
  static LlmProviderKind google() { return {Tag::Google, {}}; }
  static LlmProviderKind openrouter() { return {Tag::OpenRouter, {}}; }
  static LlmProviderKind custom(std::string base_url) { return {Tag::Custom, std::move(base_url)}; }
  friend bool operator==(const LlmProviderKind&, const LlmProviderKind&) = default;
};
// "Anthropic", "OpenAi", "Google", "OpenRouter", or Custom { base_url: "…" }.
std::string provider_display(const LlmProviderKind& kind);

struct LlmProviderConfig {
  std::string model;
  std::string api_key;
  std::optional<std::string> base_url;
  LlmProviderKind kind;
};

// The base URL a request of this provider goes to: the provider's own base
// URL (never for OpenRouter), else the kind's default, whose origin comes
// from ANTHROPIC_BASE_URL, OPENAI_BASE_URL, GEMINI_BASE_URL or
// OPENROUTER_BASE_URL when set. Throws std::runtime_error for a setting that
// is not an origin.
std::string endpoint_base(const LlmProviderKind& kind, const std::optional<std::string>& base_url);

// A model call, whole or streamed, takes at most this long in all (the
// default total limit of LlmClient::http); a stream also fails after this
// long without a byte.
inline constexpr std::chrono::seconds kRequestTimeLimit{300};

class LlmClient {
 public:
  // The primary provider.
  LlmProviderKind provider;
  std::string model;
  std::string api_key;
  std::optional<std::string> base_url;
  std::vector<LlmProviderConfig> fallbacks;
  std::optional<float> temperature;
  std::uint32_t max_tokens = 4096;
  bool stream = false;
  // Shared by all providers: follows no redirect (a key header must never
  // reach another host); its total time limit bounds every call.
  http::Client http;

  LlmClient();

  using CompleteResult = std::variant<LlmResponse, LlmError>;

  // The primary, then on a retryable error each fallback in order. A
  // cancelled token ends the transfer; the attempt fails as Network.
  boost::asio::awaitable<CompleteResult> complete_with_fallback(const std::vector<LlmMessage>& messages,
                                                                const std::vector<LlmToolDef>& tools,
                                                                runtime::CancellationToken cancel = {}) const;
  // Events go to `sender` while the answer arrives; the caller drains the
  // channel meanwhile. nullopt on success.
  boost::asio::awaitable<std::optional<LlmError>> stream_with_fallback(const std::vector<LlmMessage>& messages,
                                                                       const std::vector<LlmToolDef>& tools,
                                                                       StreamSender sender,
                                                                       runtime::CancellationToken cancel = {}) const;

  boost::asio::awaitable<CompleteResult> complete_once(const LlmProviderKind& kind, const std::string& model,
                                                       const std::string& api_key,
                                                       const std::optional<std::string>& base_url,
                                                       const std::vector<LlmMessage>& messages,
                                                       const std::vector<LlmToolDef>& tools,
                                                       runtime::CancellationToken cancel = {}) const;
  boost::asio::awaitable<std::optional<LlmError>> stream_once(
      const LlmProviderKind& kind, const std::string& model, const std::string& api_key,
      const std::optional<std::string>& base_url, const std::vector<LlmMessage>& messages,
      const std::vector<LlmToolDef>& tools, const StreamSender& sender, runtime::CancellationToken cancel = {}) const;

 private:
  // The POST of one attempt, with its headers and body; Network when the
  // provider's base URL is not usable.
  std::variant<http::Request, LlmError> build_request(const LlmProviderKind& kind, const std::string& model,
                                                      const std::string& api_key,
                                                      const std::optional<std::string>& base_url,
                                                      const std::vector<LlmMessage>& messages,
                                                      const std::vector<LlmToolDef>& tools, bool streamed) const;
};

// ---------------------------------------------------------------------------
// Wire codecs

// "end_turn"/"stop" EndTurn, "tool_use"/"tool_calls" ToolUse,
// "max_tokens"/"length" MaxTokens, "stop_sequence" StopSequence; any other
// text none. Exact comparison.
std::optional<StopReason> parse_stop_reason(std::string_view text);

struct SystemSplit {
  std::optional<std::string> system;
  std::vector<LlmMessage> messages;
};
// The last System message's text (a block list: its first Text block; none
// leaves the text as it was) and every other message in order.
SystemSplit split_system_prompt(const std::vector<LlmMessage>& messages);

json::Value anthropic_messages_json(const std::vector<LlmMessage>& messages);
json::Value anthropic_tools_json(const std::vector<LlmToolDef>& tools);
json::Value openai_messages_json(const std::vector<LlmMessage>& messages);
json::Value openai_tools_json(const std::vector<LlmToolDef>& tools);

// The request bodies as sent (compact JSON, keys in ascending order).
std::string anthropic_request_body(const std::string& model, std::uint32_t max_tokens, std::optional<float> temperature,
                                   const std::vector<LlmMessage>& messages, const std::vector<LlmToolDef>& tools,
                                   bool stream);
std::string openai_request_body(const std::string& model, std::uint32_t max_tokens, std::optional<float> temperature,
                                const std::vector<LlmMessage>& messages, const std::vector<LlmToolDef>& tools,
                                bool stream);

// The blocks of an Anthropic "content" array that read: text blocks and tool
// uses with string ids and names (input null when absent); others skipped.
std::vector<ContentBlock> parse_content_blocks(const json::Array& elements);
// A decoded Anthropic answer; a body that is not an object gives an empty
// answer of model "unknown".
LlmResponse parse_anthropic_response(const json::Value& body);
// A decoded OpenAI-compatible answer; Parse "No choices in response" when
// "choices" is not a non-empty array. `model` is the request's.
std::variant<LlmResponse, LlmError> parse_openai_response(const json::Value& body, const std::string& model);

// Stream readers: fed the payload of each "data: " line in order, they give
// the events it produces; finish() gives the end-of-stream events.
class AnthropicStreamReader {
 public:
  std::vector<LlmStreamEvent> feed(const json::Value& payload);
  std::vector<LlmStreamEvent> finish(const std::string& model);

 private:
  TokenUsage usage_;
  std::optional<StopReason> stop_reason_ = StopReason::EndTurn;
  std::optional<ToolUseBlock> pending_;
  std::string pending_args_;
};

class OpenAiStreamReader {
 public:
  std::vector<LlmStreamEvent> feed(const json::Value& payload);
  std::vector<LlmStreamEvent> finish(const std::string& model);

 private:
  struct PendingCall {
    std::string id;
    std::string name;
    std::string arguments;
  };
  TokenUsage usage_;
  std::optional<StopReason> stop_reason_ = StopReason::EndTurn;
  std::vector<PendingCall> calls_;
  bool reasoning_open_ = false;
};

}  // namespace corvanta::sidekick::llm_client
