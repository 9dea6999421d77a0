#pragma once
// What a harness model is handed and what it answers: the conversation
// (messages with fixed token estimates, a system prompt, a budget), the
// model's completion, and the records between the agent loop and its tool
// handler. In-memory values only; nothing here is written anywhere.
//
// Token estimates are (bytes + 3) / 4, fixed when a message is built by one
// of the four builders below, the only places that make messages.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/agent/approval_outcome.h"
#include "corvanta/json/value.h"

namespace corvanta::agent::harness {

enum class MessageRole : std::uint8_t { System = 0, User = 1, Assistant = 2, Tool = 3 };

// "system", "user", "assistant", "tool".
const char* role_name(MessageRole role);

// (bytes + 3) / 4.
constexpr std::uint64_t estimate_tokens(std::string_view text) { return (text.size() + 3) / 4; }

// One content block of a message.
struct MessageContent {
  enum class Kind : std::uint8_t { Text, ToolUse, ToolResult, Image };
  Kind kind = Kind::Text;
  // Text: the text. ToolResult: the result content.
  std::string text;
  // ToolUse: the provider's call id. ToolResult: the id of the call it answers.
  std::string id;
  // ToolUse: the tool's name.
  std::string name;
  // ToolUse: the input as the model sent it.
  json::Value input;
  // ToolResult: whether the call failed.
  bool is_error = false;
  // Image: the media type and the Base64 data. Nothing in the harness builds
  // one; the adapters skip images.
  std::string media_type;
  std::string data;

  static MessageContent make_text(std::string text);
  static MessageContent make_tool_use(std::string id, std::string name, json::Value input);
  static MessageContent make_tool_result(std::string tool_use_id, std::string content, bool is_error);
  static MessageContent make_image(std::string media_type, std::string data);
  friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

struct ConversationMessage {
  std::vector<MessageContent> content;
  std::uint64_t token_estimate = 0;
  MessageRole role = MessageRole::User;
  friend bool operator==(const ConversationMessage&, const ConversationMessage&) = default;
};

// One tool call of a model's answer.
struct ToolCall {
  std::string id;
  std::string name;
  json::Value input;
  // Set when the model's arguments text was not JSON (input is then {}):
  // the call is answered with this error instead of being run.
  std::optional<std::string> input_error;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// The outcome of one call as the loop stores it before it becomes a Tool message.
struct ToolCallResult {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
};

// The builders.
ConversationMessage user_text_message(std::string text);
// A Text block when `text` is not empty, then one ToolUse per call; the
// estimate counts 50 per call besides the text.
ConversationMessage assistant_message(std::string text, const std::vector<ToolCall>& tool_calls);
ConversationMessage tool_message(ToolCallResult result);
// A deep copy with the same estimate.
inline ConversationMessage copy_message(const ConversationMessage& m) { return m; }

struct Conversation {
  std::vector<ConversationMessage> messages;  // oldest first
  std::optional<std::string> system_prompt;
  // The provider's context window; 0 switches compaction off.
  std::uint64_t max_context_tokens = 0;
  std::uint64_t system_prompt_tokens = 0;

  explicit Conversation(std::uint64_t max_context = 0) : max_context_tokens(max_context) {}

  // Stores the prompt and its estimate, replacing any earlier prompt.
  Conversation& with_system_prompt(std::string prompt);
  // Appends a message; the callers trim afterwards.
  void push(ConversationMessage message) { messages.push_back(std::move(message)); }
  // Appends one Tool message per result, in order, then trims once.
  void push_tool_messages(std::vector<ToolCallResult> results);
  // The sum of the message estimates and the system prompt's.
  std::uint64_t total_tokens() const;
  // Drops the oldest user turns (each with the assistant answer right after
  // it) while over budget and at least three messages remain, then the tool
  // results left at the head without their call: no provider accepts a
  // conversation that opens with a tool result.
  void trim_to_budget();
};

// (role name, text) of a message for a summary prompt; nullopt when its
// rendered text is empty.
std::optional<std::pair<std::string, std::string>> render_for_summary(const ConversationMessage& message);

// Whether an error text carries the code that ends a run at once.
bool is_aborted(std::string_view error_text);
inline constexpr std::string_view agent_loop_aborted_code = "AGENT_LOOP_ABORTED";

struct CompletionUsage {
  std::optional<std::uint64_t> cache_creation_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const CompletionUsage&, const CompletionUsage&) = default;
};

// Why the model stopped: EndTurn, ToolUse, MaxTokens, or Other with the
// provider's own reason text.
struct CompletionStopReason {
  enum class Kind : std::uint8_t { EndTurn, ToolUse, MaxTokens, Other };
  Kind kind = Kind::EndTurn;
  std::string other;
  static CompletionStopReason of(Kind k) { return {k, {}}; }
  static CompletionStopReason other_reason(std::string text) { return {Kind::Other, std::move(text)}; }
  friend bool operator==(const CompletionStopReason&, const CompletionStopReason&) = default;
};

struct CompletionResponse {
  std::optional<CompletionUsage> usage;
  std::string text;
  std::vector<ToolCall> tool_uses;
  std::optional<std::string> model;
  CompletionStopReason stop_reason;
};

// What the loop hands the tool handler for one call: the members of the
// call's input when it is an object, else an empty map.
struct ToolInvocation {
  std::string id;
  std::string name;
  std::map<std::string, json::Value> arguments;
  static ToolInvocation from_call(const ToolCall& call);
};

// What the tool handler returns for a call that it carried out.
struct ToolOutput {
  std::string output;
  std::optional<std::string> error;
  bool success = true;
  // Whether the call waited for the user, and how that ended.
  ApprovalOutcome approval = ApprovalOutcome::not_asked;
  // What goes back to the model: output on success, else error when present, else output.
  const std::string& model_text() const { return success || !error ? output : *error; }
  ToolCallResult to_result(std::string tool_use_id) const { return {std::move(tool_use_id), model_text(), !success}; }
};

}  // namespace corvanta::agent::harness
