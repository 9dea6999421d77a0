// The Anthropic messages adapter: one non-streaming POST per model call.

#include <fmt/format.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "agent/executors/api_call.h"
#include "agent/executors/api_settings.h"
#include "corvanta/agent/executors/executor.h"
#include "corvanta/agent/harness/adapters/providers.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"

namespace corvanta::agent::harness::adapters::anthropic {
namespace {

namespace api = executors::api;

spdlog::logger& lg() { return log::logger("agent::harness"); }

// Members in sorted key order: these objects are free-form JSON values.
json::Value text_block(std::string text) { return json::Object{{"text", std::move(text)}, {"type", "text"}}; }

// Whether two parameters write the same schema (defaults compared as
// written: 0.0 and -0.0 are equal values but not equal text).
bool writes_same(const ParamSpec& a, const ParamSpec& b) {
  // The cached tools text is reused on the strength of this comparison, so a new field that
  // reaches the written schema must be compared here too, or a changed tool would be sent with its
  // old text.
  if (a.param_type != b.param_type || a.description != b.description || a.enum_values != b.enum_values) return false;
  // Once both sides are known to agree on having a default, the next line can read b's after
  // testing only a's.
  if (a.default_value.has_value() != b.default_value.has_value()) return false;
  if (a.default_value && json::to_string(*a.default_value) != json::to_string(*b.default_value)) return false;
  // If either side has no item schema, they match only when both have none. Otherwise a shared
  // pointer settles it at once, and distinct ones are compared in depth, so arrays of arrays
  // recurse.
  if (!a.items || !b.items) return a.items == b.items;
  return a.items == b.items || writes_same(*a.items, *b.items);
}

bool writes_same(const ToolSpec& a, const ToolSpec& b) {
  if (a.name != b.name || a.description != b.description || a.cache_control != b.cache_control) return false;
  const InputSchema& x = a.input_schema;
  const InputSchema& y = b.input_schema;
  // Equal sizes are what allow the loop below to test only i against its end while j moves along
  // with it.
  if (x.required != y.required || x.properties.size() != y.properties.size()) return false;
  for (auto i = x.properties.begin(), j = y.properties.begin(); i != x.properties.end(); ++i, ++j) {
    if (i->first != j->first || !writes_same(i->second, j->second)) return false;
  }
  return true;
}

std::string write_tools(const std::vector<ToolSpec>& tools) {
  json::Array entries;
  for (const ToolSpec& t : tools) {
    json::Object e;
    // Members are pushed in sorted key order by hand, so cache_control comes first, and it is left
    // out when the tool has none.
    if (t.cache_control) e.push_back({"cache_control", json::Object{{"type", *t.cache_control}}});
    e.push_back({"description", t.description});
    e.push_back({"input_schema", tool_to_json_schema(t.input_schema)});
    e.push_back({"name", t.name});
    entries.emplace_back(std::move(e));
  }
  return json::to_string(json::Value(std::move(entries)));
}

// The request's "tools" array, written once per tool list: a turn's loop
// sends the same list with each request, and the turns after it mostly the
// same list again. Comparing a list costs a fraction of writing it. The
// last few lists are kept (turns offered different tools run side by side).
std::shared_ptr<const std::string> tools_text(const std::vector<ToolSpec>& tools) {
  struct Written {
    std::vector<ToolSpec> tools;
    std::shared_ptr<const std::string> text;
  };
  // A fifth list pushes out the one written first. A hit does not move its entry, so age is
  // counted from writing and not from last use.
  constexpr std::size_t kKept = 4;
  // Guards kept, which is shared by all threads that build requests.
  static std::mutex lock;
  static std::deque<Written> kept;
  auto same = [&](const Written& w) {
    // The size test keeps the index into w.tools within range. Order counts: the same tools in
    // another order are a different list and are written again.
    if (w.tools.size() != tools.size()) return false;
    for (std::size_t i = 0; i < tools.size(); ++i)
      if (!writes_same(w.tools[i], tools[i])) return false;
    return true;
  };
  {
    // The returned pointer shares ownership, so the text stays valid for the caller even if
    // another thread drops the entry afterwards.
    std::lock_guard guard(lock);
    for (const Written& w : kept)
      if (same(w)) return w.text;
  }
  // Written without the lock so that other threads are not held up meanwhile. Two threads may miss
  // on the same list and both add it; that takes up two places but both texts are the same.
  auto text = std::make_shared<const std::string>(write_tools(tools));
  std::lock_guard guard(lock);
  // Testing for equality is enough, because entries are added one at a time under the lock and the
  // size cannot pass kKept.
  if (kept.size() == kKept) kept.pop_front();
  kept.push_back(Written{tools, text});
  return text;
}

}  // namespace

std::string messages_url() { return api::origin_setting("ANTHROPIC_BASE_URL", api::kAnthropicOrigin) + "/v1/messages"; }

// Turns the conversation into the "messages" array, where tool results travel under the user role.
// For example, Tool, User, Assistant, Tool gives user, assistant, user: the first Tool is skipped
// because nothing precedes it, and the last is kept if it holds a result.
json::Value to_anthropic_messages(const std::vector<ConversationMessage>& messages) {
  json::Array out;
  // True until a user or assistant message has been written. A System message does not clear it,
  // so a tool result right after one is still skipped.
  bool head = true;
  for (const ConversationMessage& m : messages) {
    // A result whose call was trimmed away would open the request; the API refuses that.
    if (head && m.role == MessageRole::Tool) continue;
    switch (m.role) {
      // Not sent from here: this API takes the system prompt as a field of its own, which
      // request_body fills from conversation.system_prompt.
      case MessageRole::System: break;
      case MessageRole::User: {
        // Text blocks are joined with nothing between them, so "a" and "b" become "ab"; blocks of
        // other kinds are left out.
        std::string text;
        for (const MessageContent& c : m.content)
          if (c.kind == MessageContent::Kind::Text) text += c.text;
        out.emplace_back(json::Object{{"content", std::move(text)}, {"role", "user"}});
        head = false;
        break;
      }
      case MessageRole::Assistant: {
        // Text and tool calls stay in their order within the message. Each call keeps its id,
        // which the tool_result that answers it repeats as tool_use_id.
        json::Array blocks;
        for (const MessageContent& c : m.content) {
          if (c.kind == MessageContent::Kind::Text)
            blocks.push_back(text_block(c.text));
          else if (c.kind == MessageContent::Kind::ToolUse)
            blocks.emplace_back(json::Object{{"id", c.id}, {"input", c.input}, {"name", c.name}, {"type", "tool_use"}});
          else
            blocks.push_back(text_block(""));
        }
        out.emplace_back(json::Object{{"content", std::move(blocks)}, {"role", "assistant"}});
        head = false;
        break;
      }
      case MessageRole::Tool: {
        // The results of one Tool message share a single user message. If it holds none, nothing
        // is added, so no message with empty content is sent.
        json::Array blocks;
        for (const MessageContent& c : m.content)
          if (c.kind == MessageContent::Kind::ToolResult)
            blocks.emplace_back(json::Object{
                {"content", c.text}, {"is_error", c.is_error}, {"tool_use_id", c.id}, {"type", "tool_result"}});
        if (!blocks.empty()) out.emplace_back(json::Object{{"content", std::move(blocks)}, {"role", "user"}});
        break;
      }
    }
  }
  return out;
}

// Optional parts are left out instead of being sent as null. stream is false because read_response
// expects one whole JSON document.
std::string request_body(const Settings& s, const Conversation& conversation, const std::vector<ToolSpec>& tools) {
  std::string body;
  json::Writer w(body);
  w.begin_object().field("model", s.model).key("messages").any(to_anthropic_messages(conversation.messages));
  w.field("max_tokens", s.max_tokens);
  // Without a setting the field is absent, and the service uses its own default.
  if (s.temperature) {
    std::string temperature;
    json::write_float(temperature, *s.temperature);
    w.key("temperature").raw(temperature);
  }
  if (conversation.system_prompt) w.field("system", *conversation.system_prompt);
  // The cached text is already JSON, so it is inserted raw; as a string value it would be quoted.
  // The pointer returned by tools_text lives until the end of this statement, which covers the
  // copy into body.
  if (!tools.empty()) w.key("tools").raw(*tools_text(tools));
  w.field("stream", false).end_object();
  return body;
}

namespace {

// The parse helpers all fail through this exception, which complete() catches and turns into a
// failed outcome.
[[noreturn]] void invalid(const std::string& what) { throw std::runtime_error(what); }

// Treats an explicit null like a missing key, so the readers built on it have one case for "not
// given".
const json::Value* opt(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// A missing or null value gives nullopt, but a value of another type is an error: "model": 5 fails
// the whole answer and is not ignored.
std::optional<std::string> opt_string(const json::Value& o, std::string_view key, const char* record) {
  const json::Value* v = opt(o, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) invalid(fmt::format("invalid type for `{}`, expected a string in {}", key, record));
  return v->as_string();
}

std::optional<std::uint64_t> opt_u64(const json::Value& o, std::string_view key) {
  const json::Value* v = opt(o, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_u64()) invalid(fmt::format("invalid type for `{}`, expected u64 in struct AnthropicToolUsage", key));
  return v->as_u64();
}

// Because it goes through opt_string, a null counts as missing here as well. An empty string is
// accepted.
std::string required_string(const json::Value& o, std::string_view key, const char* record) {
  auto v = opt_string(o, key, record);
  if (!v) invalid(fmt::format("missing field `{}` in {}", key, record));
  return *v;
}

}  // namespace

// Parses strictly and throws on the first mismatch, so the caller gets a full response or none.
// Text and tool calls are collected block by block, and the stop reason is settled last because it
// may depend on the calls found.
CompletionResponse read_response(std::string_view body) {
  json::Result<json::Value> parsed = json::parse(body);
  if (!parsed) invalid(parsed.error().to_string());
  const json::Value& root = *parsed;
  if (!root.is_object()) invalid("invalid type: expected struct AnthropicToolResponse");
  CompletionResponse r;
  r.model = opt_string(root, "model", "struct AnthropicToolResponse");
  if (const json::Value* usage = opt(root, "usage")) {
    if (!usage->is_object()) invalid("invalid type: expected struct AnthropicToolUsage");
    CompletionUsage u;
    // Missing input and output counts become 0, while the two cache counts stay unset, which keeps
    // "not reported" apart from a reported 0.
    u.input_tokens = opt_u64(*usage, "input_tokens").value_or(0);
    u.output_tokens = opt_u64(*usage, "output_tokens").value_or(0);
    u.cache_creation_tokens = opt_u64(*usage, "cache_creation_input_tokens");
    u.cache_read_tokens = opt_u64(*usage, "cache_read_input_tokens");
    r.usage = u;
  }
  // Missing or null content is accepted and leaves the text and the calls empty.
  if (const json::Value* content = opt(root, "content")) {
    if (!content->is_array()) invalid("invalid type: expected a sequence of AnthropicContentBlock");
    for (const json::Value& block : content->as_array()) {
      if (!block.is_object()) invalid("invalid type: expected enum AnthropicContentBlock");
      std::string type = required_string(block, "type", "enum AnthropicContentBlock");
      if (type == "text") {
        // Several text blocks are joined without a separator, in the order they arrive.
        r.text += required_string(block, "text", "struct variant AnthropicContentBlock::Text");
      } else if (type == "tool_use") {
        const char* rec = "struct variant AnthropicContentBlock::ToolUse";
        ToolCall call{required_string(block, "id", rec), required_string(block, "name", rec), {}, std::nullopt};
        // Uses find and not opt, so an explicit null counts as present and is passed on as the
        // input; only a missing key is refused.
        const json::Value* input = block.find("input");
        if (input == nullptr) invalid(fmt::format("missing field `input` in {}", rec));
        call.input = *input;
        r.tool_uses.push_back(std::move(call));
      } else if (type == "thinking") {
        // Checks that the field is there and drops its text: reasoning does not reach the
        // response.
        required_string(block, "thinking", "struct variant AnthropicContentBlock::Thinking");
      } else {
        // One block of an unknown type fails the whole answer, so a new block type needs a branch
        // above before it can be received.
        invalid(fmt::format("unknown variant `{}`, expected one of `text`, `tool_use`, `thinking`", type));
      }
    }
  }
  auto stop = opt_string(root, "stop_reason", "struct AnthropicToolResponse");
  using K = CompletionStopReason::Kind;
  // Without a stop_reason the calls decide: any tool call means ToolUse, none means EndTurn. A
  // given reason is followed as it stands, and one not listed, such as "stop_sequence", is kept by
  // name.
  if (!stop)
    r.stop_reason = CompletionStopReason::of(r.tool_uses.empty() ? K::EndTurn : K::ToolUse);
  else if (*stop == "end_turn")
    r.stop_reason = CompletionStopReason::of(K::EndTurn);
  else if (*stop == "tool_use")
    r.stop_reason = CompletionStopReason::of(K::ToolUse);
  else if (*stop == "max_tokens")
    r.stop_reason = CompletionStopReason::of(K::MaxTokens);
  else
    r.stop_reason = CompletionStopReason::other_reason(*stop);
  return r;
}

namespace {

// Failed transfers, bad statuses and unreadable answers come back as a CompletionOutcome::failure
// with a message, not as exceptions.
class AnthropicProvider final : public ModelProvider {
 public:
  explicit AnthropicProvider(Settings s) : s_(std::move(s)), client_(api::make_client()) {}
  std::string name() const override { return s_.name; }
  ExecutorType provider_type() const override { return s_.type; }
  std::string model() const override { return s_.model; }
  ModelCapabilities capabilities() const override {
    // The values are positional: the context window comes first, and it is smaller for the
    // gateway.
    return {s_.type == ExecutorType::Gateway ? 128'000u : 200'000u, true, true, false, true};
  }
  bool is_available() const override { return s_.api_key.has_value() && !s_.url.empty(); }
  // every wait of complete() is the transfer, which the token stops at once
  bool ends_when_cancelled() const override { return true; }

  boost::asio::awaitable<CompletionOutcome> complete(const Conversation& conversation,
                                                     const std::vector<ToolSpec>& tools,
                                                     runtime::CancellationToken cancel) const override {
    // Both key checks come before the request is built, so a missing or malformed key costs no
    // network call.
    if (!s_.api_key) co_return CompletionOutcome::failure(s_.missing_key_message);
    if (api::has_control_char(*s_.api_key))
      co_return CompletionOutcome::failure(s_.name + " key holds a control character and is not sent");
    // The conversation and tools are references. They are read in full here, before the first
    // await, and not touched after it.
    std::string body = request_body(s_, conversation, tools);
    lg().debug("Anthropic complete: model={}", s_.model);
    http::Headers headers;
    // The key goes in one of two headers: a bearer token when the settings ask for it, else the
    // x-api-key header of the Anthropic API.
    if (s_.bearer)
      headers.add("Authorization", "Bearer " + *s_.api_key);
    else
      headers.add("x-api-key", *s_.api_key);
    headers.add("anthropic-version", "2023-06-01");
    headers.add("content-type", "application/json");
    // Named before the await: g++ 12 mishandles temporaries of a conditional inside co_await.
    std::string what = "Anthropic";
    if (s_.bearer) what = s_.name;
    api::Reply reply;
    try {
      reply = co_await api::post(client_, s_.url, std::move(headers), std::move(body), s_.timeout_secs, cancel, what);
    } catch (const executors::ExecutorError& e) {
      co_return CompletionOutcome::failure(e.what());
    }
    // Tested before parsing, because read_response would report an error body as a malformed
    // answer and hide the status.
    if (!api::is_success(reply.status))
      co_return CompletionOutcome::failure(api::status_error(what + " API", reply.status, reply.body));
    // A body that does not fit gives, for example, "Failed to parse Anthropic response: missing
    // field `type` in enum AnthropicContentBlock".
    try {
      co_return read_response(reply.body);
    } catch (const std::exception& e) {
      co_return CompletionOutcome::failure(fmt::format("Failed to parse {} response: {}", what, e.what()));
    }
  }

 private:
  Settings s_;
  http::Client client_;
};

}  // namespace

std::shared_ptr<ModelProvider> make_provider(Settings settings) {
  return std::make_shared<AnthropicProvider>(std::move(settings));
}

}  // namespace corvanta::agent::harness::adapters::anthropic
