/*
 * Builds the messages of an agent conversation, stores a token estimate with each, and drops old
 * turns when the sum exceeds the budget. The message builders take the estimate at creation and
 * total_tokens only adds up the stored numbers, so trimming never measures text again. The other
 * functions turn messages, errors and tool calls into the shorter forms that summaries, previews
 * and tool runs use.
 */
#include "corvanta/agent/harness/conversation.h"

#include "corvanta/agent/harness/agent_loop_config.h"
#include "corvanta/agent/harness/progress.h"
#include "corvanta/redaction/secret_values.h"
#include "corvanta/text/unicode_case.h"

namespace corvanta::agent::harness {

const char* role_name(MessageRole role) {
  switch (role) {
    case MessageRole::System: return "system";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
  }
  // A value outside the four enumerators ends up here and is reported as a user role.
  return "user";
}

MessageContent MessageContent::make_text(std::string text) {
  MessageContent c;
  c.kind = Kind::Text;
  c.text = std::move(text);
  return c;
}

MessageContent MessageContent::make_tool_use(std::string id, std::string name, json::Value input) {
  MessageContent c;
  c.kind = Kind::ToolUse;
  c.id = std::move(id);
  c.name = std::move(name);
  c.input = std::move(input);
  return c;
}

MessageContent MessageContent::make_tool_result(std::string tool_use_id, std::string content, bool is_error) {
  MessageContent c;
  c.kind = Kind::ToolResult;
  // A result stores the id of the call it answers in the same field where a ToolUse block keeps
  // its own id, which is how the two are paired.
  c.id = std::move(tool_use_id);
  c.text = std::move(content);
  c.is_error = is_error;
  return c;
}

MessageContent MessageContent::make_image(std::string media_type, std::string data) {
  MessageContent c;
  c.kind = Kind::Image;
  c.media_type = std::move(media_type);
  c.data = std::move(data);
  return c;
}

ConversationMessage user_text_message(std::string text) {
  ConversationMessage m;
  m.role = MessageRole::User;
  // The estimate has to come before the next line, which moves the text away.
  m.token_estimate = estimate_tokens(text);
  m.content.push_back(MessageContent::make_text(std::move(text)));
  return m;
}

ConversationMessage assistant_message(std::string text, const std::vector<ToolCall>& tool_calls) {
  ConversationMessage m;
  m.role = MessageRole::Assistant;
  // Each call counts as a flat 50 tokens, whatever the size of its input: two calls add 100 to the
  // estimate of the text.
  m.token_estimate = 50 * tool_calls.size() + estimate_tokens(text);
  // Empty text adds no block, so a turn made only of calls holds nothing but ToolUse blocks.
  if (!text.empty()) m.content.push_back(MessageContent::make_text(std::move(text)));
  for (const ToolCall& call : tool_calls)
    m.content.push_back(MessageContent::make_tool_use(call.id, call.name, call.input));
  return m;
}

ConversationMessage tool_message(ToolCallResult result) {
  ConversationMessage m;
  m.role = MessageRole::Tool;
  m.token_estimate = estimate_tokens(result.content);
  m.content.push_back(
      MessageContent::make_tool_result(std::move(result.tool_use_id), std::move(result.content), result.is_error));
  return m;
}

Conversation& Conversation::with_system_prompt(std::string prompt) {
  // A second call replaces the count along with the prompt, so total_tokens never counts two
  // prompts.
  system_prompt_tokens = estimate_tokens(prompt);
  system_prompt = std::move(prompt);
  return *this;
}

void Conversation::push_tool_messages(std::vector<ToolCallResult> results) {
  for (ToolCallResult& r : results) messages.push_back(tool_message(std::move(r)));
  trim_to_budget();
}

std::uint64_t Conversation::total_tokens() const {
  std::uint64_t total = system_prompt_tokens;
  for (const ConversationMessage& m : messages) total += m.token_estimate;
  return total;
}

// Marks the oldest User message and the Assistant message right after it, pair by pair, then
// closes the gaps. With a limit of 100, no system prompt and estimates of User 40, Assistant 50,
// User 30, Assistant 20, the total of 140 falls to 50 after the first pair.
void Conversation::trim_to_budget() {
  // One pass over the estimates, then one erase: trimming runs after every
  // append, and a long run's conversation holds thousands of messages.
  std::uint64_t total = total_tokens();
  std::size_t n = messages.size();
  std::vector<bool> drop(n, false);
  std::size_t kept = n;
  std::size_t scan = 0;  // no User message before this index is still kept
  // The count is checked before each step and a step can take two messages, so three can come down
  // to one. With two or fewer the loop stops even when the total is still over the limit.
  while (kept >= 3 && total > max_context_tokens) {
    while (scan < n && (drop[scan] || messages[scan].role != MessageRole::User)) ++scan;
    if (scan == n) break;
    drop[scan] = true;
    --kept;
    total -= messages[scan].token_estimate;
    std::size_t next = scan + 1;
    while (next < n && drop[next]) ++next;
    // A Tool or User message in this place stays; only a direct Assistant reply goes with its
    // question.
    if (next < n && messages[next].role == MessageRole::Assistant) {
      drop[next] = true;
      --kept;
      total -= messages[next].token_estimate;
    }
  }
  // When nothing was trimmed, the messages stay exactly as they were, Tool messages at the head
  // included.
  if (kept == n) return;
  // The results whose calls went with the trimmed turns would now open the
  // conversation; both APIs refuse a tool result without its call.
  bool at_head = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (drop[i]) continue;
    // Only Tool messages before the first other kept message go. If Tool, Assistant, Tool remain,
    // the first is dropped and the last stays with its call.
    if (at_head && messages[i].role == MessageRole::Tool) {
      drop[i] = true;
      continue;
    }
    at_head = false;
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!drop[i]) {
      // A message already in its place is skipped, since moving it onto itself could empty it.
      if (out != i) messages[out] = std::move(messages[i]);
      ++out;
    }
  messages.resize(out);
}

namespace {

// The first `limit` characters of valid UTF-8 text, and whether it was cut.
std::pair<std::string_view, bool> first_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size(); ++count) {
    // The limit is tested only while text remains, so with a limit of 3 "abc" comes back whole and
    // uncut, while "abcd" gives "abc" and true.
    if (count == limit) return {text.substr(0, i), true};
    text::next_code_point(text, i);
  }
  return {text, false};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> render_for_summary(const ConversationMessage& message) {
  std::string out;
  bool first = true;
  for (const MessageContent& c : message.content) {
    if (!first) out += ' ';
    first = false;
    switch (c.kind) {
      case MessageContent::Kind::Text: out += c.text; break;
      case MessageContent::Kind::ToolUse: out += "[tool_call: " + c.name + "]"; break;
      case MessageContent::Kind::ToolResult: {
        out += c.is_error ? "[tool_result ERROR]: " : "[tool_result OK]: ";
        // The limit counts characters, not bytes. Text blocks pass in full here;
        // summary_request_text limits the whole line later.
        auto [head, cut] = first_chars(c.text, 200);
        if (cut) {
          // Redaction looks at the end of the string, so it has to run before the dots are added.
          out += redaction::redact_cut_end(std::string(head));
          out += "...";
        } else {
          out += head;
        }
        break;
      }
      case MessageContent::Kind::Image: out += "[image]"; break;
    }
  }
  // A message that renders to nothing yields no pair, which lets plan_compaction leave it out.
  if (out.empty()) return std::nullopt;
  return std::pair{std::string(role_name(message.role)), std::move(out)};
}

bool is_aborted(std::string_view error_text) {
  return error_text.find(agent_loop_aborted_code) != std::string_view::npos;
}

ToolInvocation ToolInvocation::from_call(const ToolCall& call) {
  ToolInvocation inv{call.id, call.name, {}};
  // Input that is not an object leaves the arguments empty. If a member name occurs twice, the
  // later value wins.
  if (call.input.is_object())
    for (const json::Member& m : call.input.as_object()) inv.arguments.insert_or_assign(m.name, m.value);
  return inv;
}

std::string result_preview(std::string_view result) {
  // This limit is in bytes, unlike the one in render_for_summary. If a three-byte character starts
  // at byte 199, byte 200 is a continuation byte and the cut moves back to 199.
  if (result.size() <= 200) return std::string(result);
  std::size_t cut = 200;
  // Back off to a character start so that the preview stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(result[cut]) & 0xC0) == 0x80) --cut;
  // a key cut in two is no longer whole for the redaction where it is kept
  std::string out = redaction::redact_cut_end(std::string(result.substr(0, cut)));
  out += "...";
  return out;
}

const char* level_name(BudgetPressureLevel level) {
  switch (level) {
    case BudgetPressureLevel::INFO: return "INFO";
    case BudgetPressureLevel::WARNING: return "WARNING";
    case BudgetPressureLevel::CRITICAL: return "CRITICAL";
  }
  return "INFO";
}

const char* nudge_name(NudgeKind kind) { return kind == NudgeKind::MEMORY ? "MEMORY" : "SKILL"; }

}  // namespace corvanta::agent::harness
