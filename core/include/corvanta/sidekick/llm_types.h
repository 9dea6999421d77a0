#pragma once
// The provider-neutral records of a sidekick conversation with a model: the
// messages and their blocks, tool definitions, answers and token counts.
// Plain data, kept apart from the model client so that what only holds a
// conversation does not compile the client's networking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvanta/json/value.h"

namespace corvanta::sidekick::llm_client {

// ---------------------------------------------------------------------------
// Conversation records

// Protocol names "system", "user", "assistant", "tool". A Tool message with
// plain text travels as a user message in the Anthropic format.
enum class Role { System, User, Assistant, Tool };
std::string_view role_name(Role role);

struct ToolUseBlock {
  std::string id;
  std::string name;
  json::Value input;
  friend bool operator==(const ToolUseBlock&, const ToolUseBlock&) = default;
};

struct ToolResultBlock {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  friend bool operator==(const ToolResultBlock&, const ToolResultBlock&) = default;
};

struct TextBlock {
  std::string text;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

// Text, ToolUse or ToolResult, in that order.
using ContentBlock = std::variant<TextBlock, ToolUseBlock, ToolResultBlock>;

// One plain text, or a list of blocks.
using LlmContent = std::variant<std::string, std::vector<ContentBlock>>;

struct LlmMessage {
  Role role = Role::User;
  LlmContent content;
  friend bool operator==(const LlmMessage&, const LlmMessage&) = default;
};

struct LlmToolDef {
  std::string name;
  std::string description;
  json::Value input_schema;
};

enum class StopReason { EndTurn, ToolUse, MaxTokens, StopSequence };

struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct LlmResponse {
  std::vector<ContentBlock> content;  // only Text and ToolUse blocks
  std::string model;
  TokenUsage usage;
  std::optional<StopReason> stop_reason;

  // The texts of the Text blocks joined with nothing between them.
  std::string text() const;
};

}  // namespace corvanta::sidekick::llm_client
