// The sidekick's model client: the wire codecs of the Anthropic Messages and
// OpenAI-compatible formats (request bodies, whole answers, both stream
// formats), the error texts, the HTTP exchanges and the provider fallback.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "agent/executors/api_call.h"
#include "agent/executors/api_settings.h"
#include "corvanta/http/body_stream.h"
#include "corvanta/http/sse.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/json/write.h"
#include "corvanta/sidekick/llm_client.h"

namespace corvanta::sidekick::llm_client {
namespace {

namespace api = agent::executors::api;

// Joins several lambdas into one callable whose overloads std::visit picks from by the variant's
// held type. A block type added to ContentBlock without a lambda in the visit fails to compile.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// The guide deduces F from the lambdas in the braces; compilers without C++20 aggregate deduction
// need it spelled out.
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Members are listed in ascending key order: these are free JSON values and
// the writer keeps their order.
json::Value text_block_json(const std::string& text) { return json::Object{{"text", text}, {"type", "text"}}; }

// A tool use's input goes through canonical(), so its keys come out sorted and equal arguments
// give equal bytes. The outer objects are sorted by hand, and a new member must be placed in key
// order too.
json::Value anthropic_block_json(const ContentBlock& block) {
  return std::visit(
      overloaded{
          [](const TextBlock& b) { return text_block_json(b.text); },
          [](const ToolUseBlock& b) {
            return json::Value(json::Object{
                {"id", b.id}, {"input", json::canonical(b.input)}, {"name", b.name}, {"type", "tool_use"}});
          },
          [](const ToolResultBlock& b) {
            return json::Value(json::Object{{"content", b.content},
                                            {"is_error", b.is_error},
                                            {"tool_use_id", b.tool_use_id},
                                            {"type", "tool_result"}});
          },
      },
      block);
}

// Absent and wrongly typed are treated alike: both give `fallback`. `v` may be null, so lookups
// can be chained through members that are not there.
std::string string_member(const json::Value* v, std::string_view name, std::string fallback) {
  const json::Value* m = api::member(v, name);
  return m && m->is_string() ? m->as_string() : std::move(fallback);
}

// A count that is missing or does not read as one is 0. The stream readers call api::count
// themselves instead, because there a missing count must leave the earlier value standing.
std::uint64_t count_member(const json::Value* v, std::string_view name) {
  return api::count(api::member(v, name)).value_or(0);
}

// Nothing comes back both for a missing member and for a reason that parse_stop_reason does not
// know, so callers cannot tell the two apart.
std::optional<StopReason> stop_member(const json::Value* v, std::string_view name) {
  const json::Value* m = api::member(v, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return parse_stop_reason(m->as_string());
}

// Arguments that do not read as JSON become an empty object: a tool with
// broken arguments still runs and reports its own error to the model.
json::Value parse_arguments(std::string_view text) {
  // This also covers a tool called without arguments in a stream: no fragment arrives, the
  // collected text is empty, empty text is not JSON, and the tool gets {}.
  auto parsed = json::parse(text);
  if (!parsed) return json::Object{};
  return std::move(parsed).value();
}

// An unset temperature leaves the key out altogether, so that the provider's own default applies.
void write_temperature(json::Writer& w, std::optional<float> temperature) {
  if (!temperature) return;
  w.key("temperature");
  // JSON has no spelling for NaN or infinity, so writing the digits of one would make the whole
  // body unreadable; null keeps it well formed.
  if (!std::isfinite(*temperature)) {
    w.null();
  } else {
    std::string digits;
    json::write_float(digits, *temperature);
    // raw() puts the digits in as they are, so the value stays a JSON number and is not quoted as
    // a string.
    w.raw(digits);
  }
}

}  // namespace

std::string_view role_name(Role role) {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
  }
  return "user";
}

std::string LlmResponse::text() const {
  // Text blocks are joined with no separator and tool uses are skipped, so an answer made only of
  // calls gives an empty string. The agent loop relies on that to tell a silent answer from a
  // spoken one.
  std::string out;
  for (const ContentBlock& b : content)
    if (const auto* t = std::get_if<TextBlock>(&b)) out += t->text;
  return out;
}

// ---------------------------------------------------------------------------
// Errors

LlmError LlmError::network(std::string text) {
  LlmError e;
  e.kind = Kind::Network;
  e.message = std::move(text);
  return e;
}
LlmError LlmError::api(std::uint16_t status, std::string message) {
  LlmError e;
  e.kind = Kind::Api;
  e.status = status;
  e.message = std::move(message);
  return e;
}
LlmError LlmError::parse(std::string text) {
  LlmError e;
  e.kind = Kind::Parse;
  e.message = std::move(text);
  return e;
}
LlmError LlmError::rate_limited(std::optional<std::uint64_t> retry_after_ms) {
  LlmError e;
  e.kind = Kind::RateLimited;
  e.retry_after_ms = retry_after_ms;
  return e;
}
LlmError LlmError::all_providers_failed(LlmError primary, std::size_t fallbacks_tried) {
  LlmError e;
  e.kind = Kind::AllProvidersFailed;
  // The primary error is held through a pointer because a struct cannot contain itself by value.
  // It is const since copies of the outer error share the one object.
  e.primary = std::make_shared<const LlmError>(std::move(primary));
  e.fallbacks_tried = fallbacks_tried;
  return e;
}

// AllProvidersFailed formats its primary by calling this function again. The fallback methods wrap
// only errors that is_retryable accepts, and AllProvidersFailed is not among them, so for their
// errors the recursion goes one level deep.
std::string format_llm_error(const LlmError& e) {
  switch (e.kind) {
    case LlmError::Kind::Network: return fmt::format("Network error: {}", e.message);
    case LlmError::Kind::Api: return fmt::format("API error ({}): {}", e.status, e.message);
    case LlmError::Kind::Parse: return fmt::format("Parse error: {}", e.message);
    case LlmError::Kind::RateLimited:
      return e.retry_after_ms ? fmt::format("Rate limited (retry after {}ms)", *e.retry_after_ms) : "Rate limited";
    case LlmError::Kind::AllProvidersFailed:
      return fmt::format("All providers failed (primary: {}, {} fallback(s) tried)",
                         e.primary ? format_llm_error(*e.primary) : std::string(), e.fallbacks_tried);
  }
  return {};
}

// Decides whether the fallbacks are tried at all after the primary fails. A 400 or 401 ends the
// call at once, since it is returned as it stands; 429, 500 and 529 move on to the next provider.
// Parse errors also end it, although the exchange itself went through.
bool is_retryable(const LlmError& e) {
  switch (e.kind) {
    case LlmError::Kind::Network:
    case LlmError::Kind::RateLimited: return true;
    case LlmError::Kind::Api: return e.status == 429 || e.status >= 500;
    case LlmError::Kind::Parse:
    case LlmError::Kind::AllProvidersFailed: return false;
  }
  return false;
}

// Reads the delay form of Retry-After, in whole seconds, and returns milliseconds: "30" and "+30"
// both give 30000. The header's date form, an empty value, a fraction or a surrounding space gives
// nothing, which means rate limited with no known wait.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. The
    // condition is seconds * 10 + digit > kMax, rearranged so that no step of it can overflow.
    if (seconds > (kMax - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  // The same guard for the conversion to milliseconds: a number of seconds that fits 64 bits may
  // not fit once multiplied by 1000.
  if (seconds > kMax / 1000) return std::nullopt;
  return seconds * 1000;
}

// ---------------------------------------------------------------------------
// Requests

std::optional<StopReason> parse_stop_reason(std::string_view text) {
  // One table serves both wire formats: "end_turn", "tool_use" and "max_tokens" are Anthropic's
  // words, "stop", "tool_calls" and "length" are those of the OpenAI format. Any other word gives
  // nothing rather than an error, so a new reason from a provider does not fail the answer.
  if (text == "end_turn" || text == "stop") return StopReason::EndTurn;
  if (text == "tool_use" || text == "tool_calls") return StopReason::ToolUse;
  if (text == "max_tokens" || text == "length") return StopReason::MaxTokens;
  if (text == "stop_sequence") return StopReason::StopSequence;
  return std::nullopt;
}

// The Anthropic format carries the system prompt in a field of its own, not in the message list,
// so it is taken out here. With several system messages the last one that has text wins; they are
// not joined. The other messages keep their order.
SystemSplit split_system_prompt(const std::vector<LlmMessage>& messages) {
  SystemSplit out;
  for (const LlmMessage& m : messages) {
    if (m.role != Role::System) {
      out.messages.push_back(m);
      continue;
    }
    if (const auto* text = std::get_if<std::string>(&m.content)) {
      out.system = *text;
      continue;
    }
    for (const ContentBlock& b : std::get<std::vector<ContentBlock>>(m.content)) {
      // Of a system message made of blocks only the first text block counts. One without a text
      // block leaves an earlier system prompt in place.
      if (const auto* t = std::get_if<TextBlock>(&b)) {
        out.system = t->text;
        break;
      }
    }
  }
  return out;
}

json::Value anthropic_messages_json(const std::vector<LlmMessage>& messages) {
  json::Array out;
  for (const LlmMessage& m : messages) {
    // anthropic_request_body has already split the system messages off; the check keeps the result
    // valid for a caller that passes an unsplit list.
    if (m.role == Role::System) continue;
    // This format knows only two speakers. A Role::Tool message therefore goes out as "user",
    // which is where the Anthropic format expects tool_result blocks.
    const char* role = m.role == Role::Assistant ? "assistant" : "user";
    json::Value content;
    if (const auto* text = std::get_if<std::string>(&m.content)) {
      content = *text;
    } else {
      json::Array blocks;
      for (const ContentBlock& b : std::get<std::vector<ContentBlock>>(m.content))
        blocks.push_back(anthropic_block_json(b));
      content = std::move(blocks);
    }
    out.emplace_back(json::Object{{"content", std::move(content)}, {"role", role}});
  }
  return out;
}

json::Value anthropic_tools_json(const std::vector<LlmToolDef>& tools) {
  json::Array out;
  for (const LlmToolDef& t : tools)
    out.emplace_back(json::Object{
        {"description", t.description}, {"input_schema", json::canonical(t.input_schema)}, {"name", t.name}});
  return out;
}

// One message can become several here, because the OpenAI format wants each tool result as a
// message of its own. An assistant turn with text "a", one call and text "b" becomes a single
// message with content "ab" and that call; a tool turn with two results becomes two "tool"
// messages, each tied to its call by tool_call_id.
json::Value openai_messages_json(const std::vector<LlmMessage>& messages) {
  json::Array out;
  for (const LlmMessage& m : messages) {
    const std::string role(role_name(m.role));
    if (const auto* text = std::get_if<std::string>(&m.content)) {
      out.emplace_back(json::Object{{"content", *text}, {"role", role}});
      continue;
    }
    const auto& blocks = std::get<std::vector<ContentBlock>>(m.content);
    // A turn's calls travel in one assistant message, with its text as the
    // content: providers refuse an assistant message with calls that is not
    // followed directly by the replies to all of them.
    std::string said;
    json::Array calls;
    const bool assistant = m.role == Role::Assistant;
    // Writes the gathered text and calls as one assistant message and starts afresh; with nothing
    // gathered it does nothing, so it can be called at every boundary. An empty text leaves
    // "content" out, and an empty call list leaves "tool_calls" out.
    const auto flush_calls = [&] {
      if (calls.empty() && said.empty()) return;
      json::Object o;
      if (!said.empty()) o.push_back({"content", std::move(said)});
      o.push_back({"role", "assistant"});
      if (!calls.empty()) o.push_back({"tool_calls", std::move(calls)});
      out.emplace_back(std::move(o));
      // A moved-from string or array has an unspecified value, so both are cleared before they are
      // used again.
      said.clear();
      calls.clear();
    };
    for (const ContentBlock& b : blocks) {
      if (const auto* t = std::get_if<TextBlock>(&b)) {
        // Assistant text is only gathered, not written: a message of its own between the calls and
        // their results would break the sequence providers ask for.
        if (assistant) {
          said += t->text;
        } else {
          flush_calls();
          out.emplace_back(json::Object{{"content", t->text}, {"role", role}});
        }
      } else if (const auto* t = std::get_if<ToolUseBlock>(&b)) {
        // In this format "arguments" is a string that holds JSON, not a nested object, hence the
        // to_string around the canonical input.
        calls.emplace_back(json::Object{
            {"function", json::Object{{"arguments", json::to_string(json::canonical(t->input))}, {"name", t->name}}},
            {"id", t->id},
            {"type", "function"}});
      } else if (const auto* t = std::get_if<ToolResultBlock>(&b)) {
        // Calls gathered so far must be written before the result, which has to follow them.
        flush_calls();
        out.emplace_back(json::Object{{"content", t->content}, {"role", "tool"}, {"tool_call_id", t->tool_use_id}});
      }
    }
    // An assistant turn usually ends without a result block, so this last flush is what writes its
    // text and calls.
    flush_calls();
  }
  return out;
}

json::Value openai_tools_json(const std::vector<LlmToolDef>& tools) {
  json::Array out;
  for (const LlmToolDef& t : tools)
    out.emplace_back(json::Object{{"function", json::Object{{"description", t.description},
                                                            {"name", t.name},
                                                            {"parameters", json::canonical(t.input_schema)}}},
                                  {"type", "function"}});
  return out;
}

std::string anthropic_request_body(const std::string& model, std::uint32_t max_tokens, std::optional<float> temperature,
                                   const std::vector<LlmMessage>& messages, const std::vector<LlmToolDef>& tools,
                                   bool stream) {
  // The system text is lifted out first and written as a top-level field further down. Fields are
  // written in ascending key order by the order of these calls; the writer does not sort, so a new
  // field belongs at its place in the alphabet.
  SystemSplit split = split_system_prompt(messages);
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.field("max_tokens", max_tokens);
  w.key("messages").any(anthropic_messages_json(split.messages));
  w.field("model", model);
  // The key is present only when streaming; its absence asks for one whole answer. What is written
  // here must agree with how the caller reads the answer.
  if (stream) w.field("stream", true);
  if (split.system) w.field("system", *split.system);
  write_temperature(w, temperature);
  // Without tools the key is left out rather than sent as an empty list.
  if (!tools.empty()) w.key("tools").any(anthropic_tools_json(tools));
  w.end_object();
  return body;
}

std::string openai_request_body(const std::string& model, std::uint32_t max_tokens, std::optional<float> temperature,
                                const std::vector<LlmMessage>& messages, const std::vector<LlmToolDef>& tools,
                                bool stream) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.field("max_tokens", max_tokens);
  // System messages stay in the list here, under the role "system", since this format has no
  // separate field for them.
  w.key("messages").any(openai_messages_json(messages));
  w.field("model", model);
  if (stream) w.field("stream", true);
  write_temperature(w, temperature);
  if (!tools.empty()) w.key("tools").any(openai_tools_json(tools));
  w.end_object();
  return body;
}

// ---------------------------------------------------------------------------
// Whole answers

std::vector<ContentBlock> parse_content_blocks(const json::Array& elements) {
  // Reads the content array leniently: an element without a string "type", or of a type not
  // handled here, is passed over, so a kind of block added by the provider does not fail the
  // answer. Order is kept.
  std::vector<ContentBlock> out;
  for (const json::Value& e : elements) {
    const json::Value* type = api::member(&e, "type");
    if (type == nullptr || !type->is_string()) continue;
    if (type->as_string() == "text") {
      const json::Value* text = api::member(&e, "text");
      if (text && text->is_string()) out.emplace_back(TextBlock{text->as_string()});
    } else if (type->as_string() == "tool_use") {
      const json::Value* id = api::member(&e, "id");
      const json::Value* name = api::member(&e, "name");
      // A call needs both: the name to find the tool, the id to tie the result to it. Without
      // either the block is dropped.
      if (!id || !id->is_string() || !name || !name->is_string()) continue;
      const json::Value* input = api::member(&e, "input");
      out.emplace_back(ToolUseBlock{id->as_string(), name->as_string(), input ? *input : json::Value()});
    }
  }
  return out;
}

// Cannot fail: every field that is missing or of the wrong type falls back, down to an answer with
// model "unknown", zero counts and no content. The agent loop then treats such an answer as empty.
LlmResponse parse_anthropic_response(const json::Value& body) {
  LlmResponse r;
  r.model = string_member(&body, "model", "unknown");
  r.stop_reason = stop_member(&body, "stop_reason");
  const json::Value* usage = api::member(&body, "usage");
  r.usage.input_tokens = count_member(usage, "input_tokens");
  r.usage.output_tokens = count_member(usage, "output_tokens");
  r.usage.cache_read_tokens = count_member(usage, "cache_read_input_tokens");
  r.usage.cache_creation_tokens = count_member(usage, "cache_creation_input_tokens");
  const json::Value* content = api::member(&body, "content");
  if (content && content->is_array()) r.content = parse_content_blocks(content->as_array());
  return r;
}

// The model is the one asked for, not the one the body names. Unlike the Anthropic reader this one
// can fail: without a first choice there is no answer to read, and the Parse error it returns is
// not retryable.
std::variant<LlmResponse, LlmError> parse_openai_response(const json::Value& body, const std::string& model) {
  const json::Value* choices = api::member(&body, "choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty())
    return LlmError::parse("No choices in response");
  const json::Value& choice = choices->as_array().front();
  LlmResponse r;
  r.model = model;
  r.stop_reason = stop_member(&choice, "finish_reason");
  const json::Value* usage = api::member(&body, "usage");
  r.usage.input_tokens = count_member(usage, "prompt_tokens");
  r.usage.output_tokens = count_member(usage, "completion_tokens");
  const json::Value* message = api::member(&choice, "message");
  const std::string content = string_member(message, "content", "");
  const std::string reasoning = string_member(message, "reasoning_content", "");
  // Reasoning is folded into the text between think tags: reasoning "r" and content "c" give
  // "<think>r</think>c". OpenAiStreamReader produces the same text piece by piece; the two must be
  // changed together.
  std::string text = reasoning.empty() ? content : "<think>" + reasoning + "</think>" + content;
  if (!text.empty()) r.content.emplace_back(TextBlock{std::move(text)});
  const json::Value* calls = api::member(message, "tool_calls");
  if (calls && calls->is_array()) {
    for (const json::Value& call : calls->as_array()) {
      const json::Value* function = api::member(&call, "function");
      const json::Value* args = api::member(function, "arguments");
      // The string in "arguments" is parsed back into a value, the reverse of what
      // openai_messages_json does. Missing or broken arguments become {}.
      r.content.emplace_back(
          ToolUseBlock{string_member(&call, "id", ""), string_member(function, "name", ""),
                       args && args->is_string() ? parse_arguments(args->as_string()) : json::Value(json::Object{})});
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Streams

std::vector<LlmStreamEvent> AnthropicStreamReader::feed(const json::Value& payload) {
  // Takes one decoded event and returns what is ready to pass on. Text goes out at once; a tool
  // use is held in pending_ from its start event to its stop event, because its arguments arrive
  // as JSON fragments. Counts and the stop reason are only stored, for finish(). Other event
  // types, pings among them, give nothing.
  std::vector<LlmStreamEvent> out;
  const std::string type = string_member(&payload, "type", "");
  if (type == "message_start") {
    const json::Value* usage = api::member(api::member(&payload, "message"), "usage");
    if (auto n = api::count(api::member(usage, "input_tokens"))) usage_.input_tokens = *n;
    if (auto n = api::count(api::member(usage, "cache_read_input_tokens"))) usage_.cache_read_tokens = *n;
  } else if (type == "content_block_start") {
    const json::Value* block = api::member(&payload, "content_block");
    // Blocks come one after another, so one pending slot is enough. A new start discards a call
    // that was never closed.
    pending_.reset();
    if (string_member(block, "type", "") == "tool_use") {
      pending_ = ToolUseBlock{string_member(block, "id", ""), string_member(block, "name", ""), {}};
      pending_args_.clear();
    }
  } else if (type == "content_block_delta") {
    const json::Value* delta = api::member(&payload, "delta");
    const std::string kind = string_member(delta, "type", "");
    if (kind == "text_delta") {
      const json::Value* text = api::member(delta, "text");
      if (text && text->is_string()) out.emplace_back(stream_event::TextDelta{text->as_string()});
    } else if (kind == "input_json_delta" && pending_) {
      const json::Value* part = api::member(delta, "partial_json");
      if (part && part->is_string()) pending_args_ += part->as_string();
    }
  } else if (type == "content_block_stop") {
    if (pending_) {
      // Only here are the arguments complete: fragments such as {"a" and :1} do not parse on their
      // own.
      pending_->input = parse_arguments(pending_args_);
      out.emplace_back(std::move(*pending_));
      pending_.reset();
      pending_args_.clear();
    }
  } else if (type == "message_delta") {
    const json::Value* reason = api::member(api::member(&payload, "delta"), "stop_reason");
    if (reason && reason->is_string()) stop_reason_ = parse_stop_reason(reason->as_string());
    // The format reports output tokens as a running total, so the value replaces the earlier one;
    // adding would count tokens twice.
    if (auto n = api::count(api::member(api::member(&payload, "usage"), "output_tokens"))) usage_.output_tokens = *n;
  }
  return out;
}

// Done comes last and once, after the stream has ended without an error. A call whose stop event
// never came is not passed on.
std::vector<LlmStreamEvent> AnthropicStreamReader::finish(const std::string& model) {
  std::vector<LlmStreamEvent> out;
  out.emplace_back(stream_event::Done{usage_, stop_reason_, model});
  return out;
}

// Reads one chunk of the OpenAI stream format. Text goes out at once, while calls are gathered in
// calls_ until finish(), since no event marks the end of a single call. Only the first choice is
// read.
std::vector<LlmStreamEvent> OpenAiStreamReader::feed(const json::Value& payload) {
  std::vector<LlmStreamEvent> out;
  const json::Value* choices = api::member(&payload, "choices");
  if (choices && choices->is_array() && !choices->as_array().empty()) {
    const json::Value& choice = choices->as_array().front();
    const json::Value* delta = api::member(&choice, "delta");
    const std::string reasoning = string_member(delta, "reasoning_content", "");
    const std::string content = string_member(delta, "content", "");
    // reasoning_open_ remembers across chunks whether the think tag is open, so it is written once
    // per stretch of reasoning. Reasoning "a", "b" and then content "c" gives <think>, a, b,
    // </think>, c.
    if (!reasoning.empty()) {
      if (!reasoning_open_) {
        out.emplace_back(stream_event::TextDelta{"<think>"});
        reasoning_open_ = true;
      }
      out.emplace_back(stream_event::TextDelta{reasoning});
    } else if (!content.empty()) {
      if (reasoning_open_) {
        out.emplace_back(stream_event::TextDelta{"</think>"});
        reasoning_open_ = false;
      }
      out.emplace_back(stream_event::TextDelta{content});
    }
    const json::Value* calls = api::member(delta, "tool_calls");
    if (calls && calls->is_array()) {
      for (const json::Value& call : calls->as_array()) {
        // an index far beyond the calls so far would make us allocate for it
        const std::uint64_t index = api::count(api::member(&call, "index")).value_or(0);
        // With no calls so far, index 64 is still taken and 65 is passed over. The limit moves up
        // as calls_ grows.
        if (index > calls_.size() + 64) continue;
        // Growing may leave empty slots before `index`; those that never receive a name are
        // skipped in finish(). The reference below is taken after the resize, which would
        // invalidate an older one.
        if (calls_.size() <= index) calls_.resize(index + 1);
        PendingCall& entry = calls_[index];
        if (const json::Value* id = api::member(&call, "id"); id && id->is_string()) entry.id = id->as_string();
        const json::Value* function = api::member(&call, "function");
        if (const json::Value* name = api::member(function, "name"); name && name->is_string())
          entry.name = name->as_string();
        // Id and name are replaced when sent again, but arguments are appended: each chunk carries
        // the next fragment of one JSON text.
        if (const json::Value* args = api::member(function, "arguments"); args && args->is_string())
          entry.arguments += args->as_string();
      }
    }
    const json::Value* finish = api::member(&choice, "finish_reason");
    if (finish && finish->is_string()) stop_reason_ = parse_stop_reason(finish->as_string());
  }
  // Outside the choices check because a provider may send usage in a last chunk whose choices are
  // empty.
  const json::Value* usage = api::member(&payload, "usage");
  if (usage && usage->is_object()) {
    if (auto n = api::count(api::member(usage, "prompt_tokens"))) usage_.input_tokens = *n;
    if (auto n = api::count(api::member(usage, "completion_tokens"))) usage_.output_tokens = *n;
  }
  return out;
}

std::vector<LlmStreamEvent> OpenAiStreamReader::finish(const std::string& model) {
  std::vector<LlmStreamEvent> out;
  // A stream that ended on reasoning, or went from reasoning straight to calls, still has the tag
  // open. It is closed before the calls and Done go out.
  if (reasoning_open_) {
    out.emplace_back(stream_event::TextDelta{"</think>"});
    reasoning_open_ = false;
  }
  for (PendingCall& c : calls_)
    if (!c.name.empty()) out.emplace_back(ToolUseBlock{c.id, c.name, parse_arguments(c.arguments)});
  calls_.clear();
  // Done follows the calls, so a consumer that has seen it has seen the whole answer. calls_ is
  // emptied and the tag closed above, so a second finish() would repeat neither.
  out.emplace_back(stream_event::Done{usage_, stop_reason_, model});
  return out;
}

// ---------------------------------------------------------------------------
// Providers and exchanges

namespace {

spdlog::logger& lg() { return log::logger("sidekick::llm_client"); }

constexpr std::string_view kGoogleOrigin = "https://generativelanguage.googleapis.com";
// An error answer is read only for its message: more than this is not kept.
constexpr std::size_t kErrorBodyLimit = 1u << 20;

// The request path is appended with its own leading slash, so "host/v1//" must become "host/v1" or
// the address would hold a double slash.
std::string without_trailing_slash(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Both formats put the message at error.message; a body without that shape gives the fallback
// text.
std::string error_message(const json::Value& body, std::string_view fallback) {
  return string_member(api::member(&body, "error"), "message", std::string(fallback));
}

// What complete_once keeps of an HTTP exchange once its stream has gone out of scope.
struct Exchange {
  long status = 0;
  http::Headers headers;
  std::string body;
};

// The body is read chunk by chunk up to `limit`; past it the exchange fails
// rather than grow.
boost::asio::awaitable<std::string> read_body(http::BodyStream& stream, std::uint64_t limit) {
  std::string body;
  while (auto chunk = co_await stream.next()) {
    // Tested before the chunk is appended, so the body never exceeds `limit`. With a limit of 10
    // and 8 bytes held, a chunk of 2 passes and one of 3 throws. complete_once turns the exception
    // into a Network error, which is retryable.
    if (body.size() + chunk->size() > limit)
      throw http::Error(http::ErrorKind::transfer, fmt::format("response larger than {} bytes", limit));
    body += *chunk;
  }
  co_return body;
}

// Anthropic takes the key in a header of its own and requires a version header; all other kinds,
// custom ones included, use a bearer token.
void set_headers(http::Request& request, const LlmProviderKind& kind, const std::string& api_key) {
  if (kind.tag == LlmProviderKind::Tag::Anthropic) {
    request.header("x-api-key", api_key);
    request.header("anthropic-version", "2023-06-01");
    request.header("content-type", "application/json");
  } else {
    request.header("Authorization", "Bearer " + api_key);
    request.header("Content-Type", "application/json");
  }
}

// A missing or unreadable header still gives a RateLimited error, only without a wait.
LlmError rate_limited(const http::Headers& headers) {
  const auto value = headers.get("retry-after");
  return LlmError::rate_limited(value ? parse_retry_after(*value) : std::nullopt);
}

// Sends what a reader produced; a consumer that has gone is not an error.
boost::asio::awaitable<void> send_all(const StreamSender& sender, std::vector<LlmStreamEvent>& events) {
  for (LlmStreamEvent& e : events) co_await sender.send(std::move(e));
  // The events were moved from; left in place, they would be sent again with the next chunk, as
  // stream_once uses one vector throughout.
  events.clear();
}

// A refusal is read only for its message, within kErrorBodyLimit: a body
// that is not JSON (a proxy's HTML page) or is cut short gives `fallback`.
boost::asio::awaitable<LlmError> refusal(http::BodyStream& stream, long status, std::string_view fallback) {
  std::string body;
  bool whole = true;
  while (auto chunk = co_await stream.next()) {
    if (body.size() + chunk->size() > kErrorBodyLimit) {
      // A body cut at the limit would not be whole JSON, so it is not parsed; `read` keeps its
      // default value and the message becomes the fallback.
      whole = false;
      break;
    }
    body += *chunk;
  }
  json::Value read;
  if (whole)
    if (auto parsed = json::parse(body)) read = std::move(*parsed);
  co_return LlmError::api(static_cast<std::uint16_t>(status), error_message(read, fallback));
}

}  // namespace

std::string provider_display(const LlmProviderKind& kind) {
  switch (kind.tag) {
    case LlmProviderKind::Tag::Anthropic: return "Anthropic";
    case LlmProviderKind::Tag::OpenAi: return "OpenAi";
    case LlmProviderKind::Tag::Google: return "Google";
    case LlmProviderKind::Tag::OpenRouter: return "OpenRouter";
    // Doubled braces are fmt's escape for single ones, so the result looks like Custom { base_url:
    // "..." }.
    case LlmProviderKind::Tag::Custom: return fmt::format("Custom {{ base_url: \"{}\" }}", kind.base_url);
  }
  return {};
}

// Gives the address that build_request extends, with "/v1/messages" for Anthropic and
// "/chat/completions" for the rest. That is why the Anthropic base carries no version path while
// the others do. A base_url given for OpenAi must therefore contain its "/v1" itself.
std::string endpoint_base(const LlmProviderKind& kind, const std::optional<std::string>& base_url) {
  using Tag = LlmProviderKind::Tag;
  // An explicit base_url comes before both the setting and a custom kind's own address. OpenRouter
  // is the exception: its base_url is ignored.
  if (base_url && kind.tag != Tag::OpenRouter) return without_trailing_slash(*base_url);
  switch (kind.tag) {
    case Tag::Anthropic: return api::origin_setting("ANTHROPIC_BASE_URL", api::kAnthropicOrigin);
    case Tag::OpenAi: return api::origin_setting("OPENAI_BASE_URL", api::kOpenAiOrigin) + "/v1";
    case Tag::Google: return api::origin_setting("GEMINI_BASE_URL", kGoogleOrigin) + "/v1beta/openai";
    case Tag::OpenRouter: return api::origin_setting("OPENROUTER_BASE_URL", api::kOpenRouterOrigin) + "/api/v1";
    case Tag::Custom: return without_trailing_slash(kind.base_url);
  }
  return {};
}

namespace {
http::Client model_http_client() {
  // Starts from the settings of the shared API client and replaces only the total time limit, so
  // its other settings hold for model calls as well.
  http::Settings settings = api::make_client().settings();
  settings.timeouts.total = kRequestTimeLimit;
  return http::Client(std::move(settings));
}
}  // namespace

LlmClient::LlmClient() : http(model_http_client()) {}

// Builds the request for both ways of calling, so address, headers and body cannot differ between
// them except for the stream flag. Nothing is sent here.
std::variant<http::Request, LlmError> LlmClient::build_request(const LlmProviderKind& kind, const std::string& model,
                                                               const std::string& api_key,
                                                               const std::optional<std::string>& base_url,
                                                               const std::vector<LlmMessage>& messages,
                                                               const std::vector<LlmToolDef>& tools,
                                                               bool streamed) const {
  const bool anthropic = kind.tag == LlmProviderKind::Tag::Anthropic;
  std::string base;
  try {
    base = endpoint_base(kind, base_url);
  } catch (const std::exception& e) {
    // An address that cannot be worked out is reported as a Network error. That kind is retryable,
    // so a bad setting for the primary still lets the fallbacks run.
    return LlmError::network(e.what());
  }
  http::Request request = http.post(base + (anthropic ? "/v1/messages" : "/chat/completions"));
  set_headers(request, kind, api_key);
  if (anthropic) {
    request.body = anthropic_request_body(model, max_tokens, temperature, messages, tools, streamed);
    if (!streamed) {
      // Counted for the log line only: the system message travels outside the message list in this
      // format.
      const auto non_system =
          std::count_if(messages.begin(), messages.end(), [](const LlmMessage& m) { return m.role != Role::System; });
      lg().debug("Anthropic request: model={}, messages={}", model, non_system);
    }
  } else {
    request.body = openai_request_body(model, max_tokens, temperature, messages, tools, streamed);
    lg().debug("{} request: model={}, base={}", streamed ? "OpenAI streaming" : "OpenAI-compatible", model, base);
  }
  return request;
}

boost::asio::awaitable<LlmClient::CompleteResult> LlmClient::complete_once(
    const LlmProviderKind& kind, const std::string& model, const std::string& api_key,
    const std::optional<std::string>& base_url, const std::vector<LlmMessage>& messages,
    const std::vector<LlmToolDef>& tools, runtime::CancellationToken cancel) const {
  // One attempt at one provider, with no retry. Failures come back as values: an exception from
  // the exchange becomes a Network error, 429 a RateLimited one, any other status outside 200 to
  // 299 an Api one, and an unreadable body a Parse one.
  const bool anthropic = kind.tag == LlmProviderKind::Tag::Anthropic;
  auto built = build_request(kind, model, api_key, base_url, messages, tools, false);
  if (auto* e = std::get_if<LlmError>(&built)) co_return std::move(*e);
  http::Request request = std::get<http::Request>(std::move(built));

  Exchange ex;
  // Failures are gathered here, so that the stream is closed by the end of the try block before
  // the error is returned.
  std::optional<LlmError> failure;
  try {
    http::BodyStream stream = http::open_stream(std::move(request), cancel);
    const http::Response head = co_await stream.head();
    ex.status = head.status;
    ex.headers = head.headers;
    // a rate-limit answer is judged by its head alone; a refusal (a proxy's
    // HTML 502 among them) is one by its status, whatever its body
    if (ex.status == 429) {
      failure = rate_limited(ex.headers);
    } else if (!is_success(ex.status)) {
      failure = co_await refusal(stream, ex.status, anthropic ? "Unknown API error" : "API error");
    } else {
      ex.body = co_await read_body(stream, api::call_limits().max_body_bytes);
    }
  } catch (const std::exception& e) {
    failure = LlmError::network(e.what());
  }
  if (failure) co_return std::move(*failure);
  auto parsed = json::parse(ex.body);
  // Reached only with a success status. A 200 whose body is not JSON is not retryable, so no
  // fallback is tried for it.
  if (!parsed) co_return LlmError::parse(parsed.error().to_string());
  if (anthropic) co_return parse_anthropic_response(*parsed);
  auto read = parse_openai_response(*parsed, model);
  if (auto* e = std::get_if<LlmError>(&read)) co_return std::move(*e);
  co_return std::get<LlmResponse>(std::move(read));
}

boost::asio::awaitable<std::optional<LlmError>> LlmClient::stream_once(
    const LlmProviderKind& kind, const std::string& model, const std::string& api_key,
    const std::optional<std::string>& base_url, const std::vector<LlmMessage>& messages,
    const std::vector<LlmToolDef>& tools, const StreamSender& sender, runtime::CancellationToken cancel) const {
  // One streamed attempt; nullopt means success. Events reach `sender` while the body is still
  // arriving, so on failure part of an answer may already have been sent. `sender` is held by
  // reference and must outlive the coroutine.
  const bool anthropic = kind.tag == LlmProviderKind::Tag::Anthropic;
  auto built = build_request(kind, model, api_key, base_url, messages, tools, true);
  if (auto* e = std::get_if<LlmError>(&built)) co_return std::move(*e);
  http::Request request = std::get<http::Request>(std::move(built));
  // silence fails a stream early; the client's total limit still holds, so a
  // provider that trickles a byte now and then cannot hold the call for ever
  request.settings.timeouts.low_speed_time = kRequestTimeLimit;
  request.settings.timeouts.low_speed_bytes = 1;

  http::BodyStream stream = http::open_stream(std::move(request), cancel);
  http::Response head;
  std::optional<LlmError> failure;
  try {
    head = co_await stream.head();
    if (head.status != 429 && !is_success(head.status)) failure = co_await refusal(stream, head.status, "API error");
  } catch (const std::exception& e) {
    failure = LlmError::network(e.what());
  }
  if (failure) co_return failure;
  // A rate limit is decided by the head alone, so its body is left unread.
  if (head.status == 429) co_return rate_limited(head.headers);

  // Both readers exist but only the provider's own is fed. They and the parser live outside the
  // loop, since an event or a call may be spread over several chunks.
  AnthropicStreamReader anthropic_reader;
  OpenAiStreamReader openai_reader;
  http::SseParser parser;
  std::vector<LlmStreamEvent> produced;
  const auto on_event = [&](const http::SseEvent& event) {
    // After the first error the remaining events of the chunk are ignored, so a later one cannot
    // overwrite it. [DONE] is not JSON and carries nothing; the end of the body is what ends the
    // loop.
    if (failure || event.data == "[DONE]") return;
    auto payload = json::parse(event.data);
    // A payload that does not parse is skipped and the stream goes on.
    if (!payload) return;
    std::vector<LlmStreamEvent> events;
    if (anthropic) {
      // an error event ends the attempt: a stream that stops here is no answer
      if (string_member(&*payload, "type", "") == "error") {
        const json::Value* error = api::member(&*payload, "error");
        const bool overloaded = string_member(error, "type", "") == "overloaded_error";
        // The HTTP status was already a success when this event arrived, so one is supplied: 529
        // is what Anthropic uses for overload, 500 stands for the rest. Both are retryable, which
        // lets the fallbacks take over mid-stream.
        failure = LlmError::api(overloaded ? 529 : 500, string_member(error, "message", "API error"));
        return;
      }
      events = anthropic_reader.feed(*payload);
    } else {
      events = openai_reader.feed(*payload);
    }
    // on_event is a plain callback and cannot co_await, so events are collected here and sent from
    // the loop.
    for (LlmStreamEvent& e : events) produced.push_back(std::move(e));
  };
  // what a stream may bring in all: its text and tool arguments are kept
  const std::uint64_t limit = api::call_limits().max_body_bytes;
  std::uint64_t received = 0;
  for (;;) {
    std::optional<std::string> chunk;
    try {
      chunk = co_await stream.next();
      // Counts raw bytes, event framing included, not just the text. Exactly `limit` bytes pass.
      if (chunk && (received += chunk->size()) > limit)
        throw http::Error(http::ErrorKind::transfer, fmt::format("response larger than {} bytes", limit));
      if (chunk) parser.feed(*chunk, on_event);
    } catch (const std::exception& e) {
      // co_await is not allowed inside a handler, so the failure is only noted here and dealt with
      // after it.
      failure = LlmError::network(e.what());
    }
    // Sent before the failure is looked at: events read ahead of an error in the same chunk still
    // go out. The fallback notice voids them if another provider takes over.
    co_await send_all(sender, produced);
    if (failure) co_return failure;
    if (!chunk) break;
  }
  // Reached only when the body ended without a failure, so a broken attempt never sends Done.
  produced = anthropic ? anthropic_reader.finish(model) : openai_reader.finish(model);
  co_await send_all(sender, produced);
  co_return std::nullopt;
}

boost::asio::awaitable<LlmClient::CompleteResult> LlmClient::complete_with_fallback(
    const std::vector<LlmMessage>& messages, const std::vector<LlmToolDef>& tools,
    runtime::CancellationToken cancel) const {
  // The primary is tried once, then each fallback once, in list order, until one answers. Every
  // attempt carries the same messages and tools, but each fallback brings its own model, key and
  // address.
  auto first = co_await complete_once(provider, model, api_key, base_url, messages, tools, cancel);
  auto* error = std::get_if<LlmError>(&first);
  // The first result is returned unchanged when it is an answer, when its error is not retryable,
  // when there is no fallback, or when the run was cancelled. The cancel check matters because an
  // exchange broken off by it can look like a network failure.
  if (error == nullptr || !is_retryable(*error) || fallbacks.empty() || cancel.is_cancelled()) co_return first;
  LlmError primary = std::move(*error);
  lg().warn("Primary provider {} failed (retryable): {}. Trying {} fallback(s).", provider_display(provider),
            format_llm_error(primary), fallbacks.size());
  for (std::size_t i = 0; i < fallbacks.size(); ++i) {
    const LlmProviderConfig& f = fallbacks[i];
    lg().info("Attempting fallback provider {}/{}: {} (model: {})", i + 1, fallbacks.size(), provider_display(f.kind),
              f.model);
    // Any error of a fallback leads on to the next one, retryable or not; is_retryable is asked
    // about the primary only.
    auto attempt = co_await complete_once(f.kind, f.model, f.api_key, f.base_url, messages, tools, cancel);
    if (auto* answer = std::get_if<LlmResponse>(&attempt)) {
      lg().info("Fallback provider {} succeeded (model: {})", provider_display(f.kind), f.model);
      co_return std::move(*answer);
    }
    lg().warn("Fallback provider {} also failed: {}", provider_display(f.kind),
              format_llm_error(std::get<LlmError>(attempt)));
    // A cancelled run starts no further attempt.
    if (cancel.is_cancelled()) break;
  }
  // The primary's error is the one carried upward; those of the fallbacks are only logged.
  co_return LlmError::all_providers_failed(std::move(primary), fallbacks.size());
}

boost::asio::awaitable<std::optional<LlmError>> LlmClient::stream_with_fallback(const std::vector<LlmMessage>& messages,
                                                                                const std::vector<LlmToolDef>& tools,
                                                                                StreamSender sender,
                                                                                runtime::CancellationToken cancel) const {
  // The same order of attempts as complete_with_fallback, with the answer going through `sender`.
  // It is taken by value, so it stays alive for every stream_once that refers to it.
  auto first = co_await stream_once(provider, model, api_key, base_url, messages, tools, sender, cancel);
  if (!first || !is_retryable(*first) || fallbacks.empty() || cancel.is_cancelled()) co_return first;
  LlmError primary = std::move(*first);
  lg().warn("Primary streaming provider {} failed: {}. Trying fallback(s).", provider_display(provider),
            format_llm_error(primary));
  // Who failed last and why, for the next notice. If Anthropic fails, then OpenAi, and Google is
  // next, the notices read Anthropic to OpenAi, then OpenAi to Google, each with the reason of its
  // own failure.
  std::string failed = provider_display(provider);
  std::string reason = format_llm_error(primary);
  for (std::size_t i = 0; i < fallbacks.size(); ++i) {
    const LlmProviderConfig& f = fallbacks[i];
    lg().info("Streaming fallback {}/{}: {}", i + 1, fallbacks.size(), provider_display(f.kind));
    // what the failed attempt sent is void from here on
    LlmStreamEvent notice = stream_event::Fallback{failed, provider_display(f.kind), reason};
    // Must go out before the next attempt starts: the consumer drops the text and tool uses it
    // holds on this event, and would otherwise join the pieces of two answers.
    co_await sender.send(std::move(notice));
    auto attempt = co_await stream_once(f.kind, f.model, f.api_key, f.base_url, messages, tools, sender, cancel);
    if (!attempt) co_return std::nullopt;
    lg().warn("Streaming fallback {} failed: {}", provider_display(f.kind), format_llm_error(*attempt));
    failed = provider_display(f.kind);
    reason = format_llm_error(*attempt);
    if (cancel.is_cancelled()) break;
  }
  // No notice follows the last failure, so what that attempt sent is not voided by an event; the
  // returned error tells the caller to discard it.
  co_return LlmError::all_providers_failed(std::move(primary), fallbacks.size());
}

}  // namespace corvanta::sidekick::llm_client
