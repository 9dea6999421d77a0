// The chat-completions adapter: one non-streaming POST per model call, to
// any OpenAI-compatible back end and to the maker's gateway.

#include <fmt/format.h>

#include <stdexcept>

#include "agent/executors/api_call.h"
#include "agent/executors/api_settings.h"
#include "corvanta/agent/executors/executor.h"
#include "corvanta/agent/harness/adapters/providers.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"

namespace corvanta::agent::harness::adapters::openai_compat {
namespace {

namespace api = executors::api;

spdlog::logger& lg() { return log::logger("agent::harness"); }

// Joins the text blocks with nothing between them. Blocks of other kinds are skipped, so a message
// made only of tool calls gives an empty string.
std::string message_text(const std::vector<MessageContent>& blocks) {
  std::string text;
  for (const MessageContent& c : blocks)
    if (c.kind == MessageContent::Kind::Text) text += c.text;
  return text;
}

}  // namespace

std::string openai_url() { return api::origin_setting("OPENAI_BASE_URL", api::kOpenAiOrigin) + "/v1/chat/completions"; }

// complete() puts this name in its "key not set" message. Some types share a variable, and Ollama
// and Gateway have none and give an empty name. The views point at string literals, so they stay
// valid.
std::string_view key_variable(ExecutorType type) {
  switch (type) {
    case ExecutorType::Groq: return "GROQ_API_KEY";
    case ExecutorType::DeepInfra: return "DEEPINFRA_API_KEY";
    case ExecutorType::Cerebras: return "CEREBRAS_API_KEY";
    case ExecutorType::TogetherAi: return "TOGETHER_API_KEY";
    case ExecutorType::DeepSeek: return "DEEPSEEK_API_KEY";
    case ExecutorType::OpenAi:
    case ExecutorType::Codex: return "OPENAI_API_KEY";
    case ExecutorType::OpenRouter: return "OPENROUTER_API_KEY";
    case ExecutorType::Mistral: return "MISTRAL_API_KEY";
    case ExecutorType::Xai: return "XAI_API_KEY";
    case ExecutorType::Glm: return "GLM_API_KEY";
    case ExecutorType::MiniMax: return "MINIMAX_API_KEY";
    case ExecutorType::ClaudeCli:
    case ExecutorType::AnthropicApi: return "ANTHROPIC_API_KEY";
    case ExecutorType::Gemini: return "GOOGLE_API_KEY";
    case ExecutorType::Ollama:
    case ExecutorType::Gateway: return "";
  }
  // Reached only by a value outside the listed types. With no default label in the switch,
  // compilers can warn when a new type is not handled.
  return "";
}

// The conversation's own system prompt goes first; System messages found later are sent in their
// place in the list. A single Tool message can turn into several entries, so output positions do
// not match input positions.
json::Value to_openai_messages(const Conversation& conversation) {
  json::Array out;
  if (conversation.system_prompt)
    out.emplace_back(json::Object{{"content", *conversation.system_prompt}, {"role", "system"}});
  // Stays true until a user or assistant message is written. In System, Tool, User, Assistant,
  // Tool the first Tool is dropped and the last is sent.
  bool head = true;
  for (const ConversationMessage& m : conversation.messages) {
    switch (m.role) {
      case MessageRole::System:
        out.emplace_back(json::Object{{"content", message_text(m.content)}, {"role", "system"}});
        break;
      case MessageRole::User:
        out.emplace_back(json::Object{{"content", message_text(m.content)}, {"role", "user"}});
        head = false;
        break;
      case MessageRole::Assistant: {
        json::Object o;
        std::string text = message_text(m.content);
        // An assistant message that only calls tools has no content member at all, instead of an
        // empty string.
        if (!text.empty()) o.push_back({"content", std::move(text)});
        o.push_back({"role", "assistant"});
        // The protocol carries arguments as JSON text inside a string, so an input object with a =
        // 1 is sent as the string {"a":1}. read_response undoes this when it parses the arguments.
        json::Array calls;
        for (const MessageContent& c : m.content)
          if (c.kind == MessageContent::Kind::ToolUse)
            calls.emplace_back(json::Object{
                {"function", json::Object{{"arguments", json::to_string(json::canonical(c.input))}, {"name", c.name}}},
                {"id", c.id},
                {"type", "function"}});
        if (!calls.empty()) o.push_back({"tool_calls", std::move(calls)});
        out.emplace_back(std::move(o));
        head = false;
        break;
      }
      case MessageRole::Tool:
        // A result whose call was trimmed away would open the request; the API refuses that.
        if (head) break;
        // Each result becomes a message of its own, tied to its call by tool_call_id: two results
        // in one Tool message give two "tool" entries.
        for (const MessageContent& c : m.content)
          if (c.kind == MessageContent::Kind::ToolResult)
            // The protocol has no error flag: the text says it.
            out.emplace_back(json::Object{
                {"content", c.is_error ? "Error: " + c.text : c.text}, {"role", "tool"}, {"tool_call_id", c.id}});
        break;
    }
  }
  return out;
}

std::string request_body(const Settings& s, const Conversation& conversation, const std::vector<ToolSpec>& tools) {
  std::string body;
  json::Writer w(body);
  w.begin_object().field("model", s.model).key("messages").any(to_openai_messages(conversation));
  // Without tools the member is left out, so no empty array is sent.
  if (!tools.empty()) {
    json::Array entries;
    for (const ToolSpec& t : tools)
      entries.emplace_back(json::Object{{"function", json::Object{{"description", t.description},
                                                                  {"name", t.name},
                                                                  {"parameters", tool_to_json_schema(t.input_schema)}}},
                                        {"type", "function"}});
    w.key("tools").any(entries);
  }
  // The 32-bit setting's own shortest digits: 0.7, not 0.699999988079071.
  std::string temperature;
  json::write_float(temperature, s.temperature);
  w.key("temperature").raw(temperature);
  // stream is false because read_response parses the body as one document.
  w.field("max_tokens", s.max_tokens).field("stream", false).end_object();
  return body;
}

namespace {

// Thrown for a body that does not have the expected shape; complete() catches it and reports a
// failed outcome.
[[noreturn]] void invalid(const std::string& what) { throw std::runtime_error(what); }

const json::Value* opt(const json::Value& o, std::string_view key) {
  // When a key appears twice the last one counts, and null is then treated as missing. So
  // "content": "x" followed by "content": null reads as no content.
  const json::Value* v = o.find_last(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Missing or null gives nullopt, while another type throws. Some callers ignore the result and
// call it for that check alone.
std::optional<std::string> opt_string(const json::Value& o, std::string_view key) {
  const json::Value* v = opt(o, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) invalid(fmt::format("invalid type for `{}`, expected a string", key));
  return v->as_string();
}

// A number that is not an unsigned 64-bit integer, such as -1, is an error and does not become 0.
std::optional<std::uint64_t> opt_u64(const json::Value& o, std::string_view key) {
  const json::Value* v = opt(o, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_u64()) invalid(fmt::format("invalid type for `{}`, expected u64", key));
  return v->as_u64();
}

// The pointer must not be null, so optional members are tested before they come here. The
// reference is returned for chaining; several calls use only the check.
const json::Value& object_at(const json::Value* v, const char* what) {
  if (!v->is_object()) invalid(fmt::format("invalid type: expected struct {}", what));
  return *v;
}

// Also true for an empty string, where find_first_not_of finds nothing.
bool all_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

// Checks the shape of every choice but takes the text, calls and finish reason from the first one
// alone. A malformed later choice therefore still fails the whole answer.
CompletionResponse read_response(std::string_view body) {
  json::Result<json::Value> parsed = json::parse(body);
  if (!parsed) invalid(parsed.error().to_string());
  const json::Value& root = object_at(&*parsed, "OpenAiToolResponse");
  CompletionResponse r;
  // The id is not kept; the call only refuses one that is not a string.
  opt_string(root, "id");
  r.model = opt_string(root, "model");
  const json::Value* choices = opt(root, "choices");
  // A missing or null list is an error, but an empty array passes and gives an empty response that
  // ends with EndTurn.
  if (choices == nullptr) invalid("missing field `choices`");
  if (!choices->is_array()) invalid("invalid type for `choices`, expected a sequence");
  std::optional<std::string> finish;
  for (std::size_t ci = 0; ci < choices->as_array().size(); ++ci) {
    const json::Value& choice = object_at(&choices->as_array()[ci], "OpenAiToolChoice");
    auto finish_reason = opt_string(choice, "finish_reason");
    const json::Value* message = opt(choice, "message");
    // Stored before the message test below, so a first choice without a message still gives its
    // finish reason.
    if (ci == 0) finish = finish_reason;
    if (message == nullptr) continue;
    object_at(message, "OpenAiToolMessage");
    opt_string(*message, "role");
    auto content = opt_string(*message, "content");
    auto reasoning = opt_string(*message, "reasoning_content");
    std::vector<ToolCall> calls;
    if (const json::Value* tool_calls = opt(*message, "tool_calls")) {
      if (!tool_calls->is_array()) invalid("invalid type for `tool_calls`, expected a sequence");
      // Counts calls from 1 to name those that come without an id: if the third has none, it
      // becomes "tool_call_3". Calls with an id are counted too.
      std::size_t position = 0;
      for (const json::Value& tc : tool_calls->as_array()) {
        ++position;
        object_at(&tc, "OpenAiToolCallResponse");
        opt_string(tc, "type");
        const json::Value* function = opt(tc, "function");
        if (function == nullptr) invalid("missing field `function`");
        object_at(function, "OpenAiFunctionCall");
        auto name = opt_string(*function, "name");
        if (!name) invalid("missing field `name`");
        // Looked up without opt, so an explicit null is not "missing": it is passed on as the
        // call's input.
        const json::Value* arguments = function->find_last("arguments");
        if (arguments == nullptr) invalid("missing field `arguments`");
        // The input starts as an empty object, which is what a call with blank arguments keeps.
        ToolCall call{opt_string(tc, "id").value_or(fmt::format("tool_call_{}", position)), *name, json::Object{},
                      std::nullopt};
        // Arguments that arrive as plain JSON are taken as they are. As a string, {"a":1} is
        // parsed into an object, a blank keeps the empty object, and {a sets input_error while the
        // call stays in the list.
        if (!arguments->is_string()) {
          call.input = *arguments;
        } else if (!all_blank(arguments->as_string())) {
          // Text that is not JSON is the model's mistake to hear about, not a call to run with {}.
          json::Result<json::Value> args = json::parse(arguments->as_string());
          if (args)
            call.input = std::move(*args);
          else
            call.input_error = "Invalid tool arguments (not JSON): " + args.error().to_string();
        }
        calls.push_back(std::move(call));
      }
    }
    // Later choices have been checked by now and are dropped here.
    if (ci != 0) continue;
    // Reasoning stands in only when there is no content: "hi" is used whatever the reasoning says,
    // empty content with reasoning "r" gives "r", and with neither the text is empty.
    r.text = content && !content->empty() ? *content : reasoning.value_or(content.value_or(""));
    r.tool_uses = std::move(calls);
  }
  using K = CompletionStopReason::Kind;
  // Calls come first in the choice below. Beside them "length" still means MaxTokens, since the
  // answer was cut short, and any other reason, or none, means ToolUse. Without calls the reason
  // alone decides, and an unlisted one such as "content_filter" is kept by name.
  const bool has_calls = !r.tool_uses.empty();
  // Some back ends say "stop" beside tool calls; the calls still have to run.
  if (has_calls)
    r.stop_reason = CompletionStopReason::of(finish == "length" ? K::MaxTokens : K::ToolUse);
  else if (!finish || *finish == "stop")
    r.stop_reason = CompletionStopReason::of(K::EndTurn);
  else if (*finish == "length")
    r.stop_reason = CompletionStopReason::of(K::MaxTokens);
  else if (*finish == "tool_calls")
    r.stop_reason = CompletionStopReason::of(K::ToolUse);
  else
    r.stop_reason = CompletionStopReason::other_reason(*finish);
  if (const json::Value* usage = opt(root, "usage")) {
    object_at(usage, "OpenAiToolUsage");
    // The values are positional: the two cache counts come first and are left unset here, followed
    // by the input and output counts, which become 0 when missing.
    r.usage = CompletionUsage{std::nullopt, std::nullopt, opt_u64(*usage, "prompt_tokens").value_or(0),
                              opt_u64(*usage, "completion_tokens").value_or(0)};
  }
  return r;
}

namespace {

// Serves every back end through its settings alone: name, type, URL and key. Transfer, status and
// parse failures are returned as failed outcomes, so callers look at the outcome for them.
class OpenAiCompatibleProvider final : public ModelProvider {
 public:
  explicit OpenAiCompatibleProvider(Settings s) : s_(std::move(s)), client_(api::make_client()) {}
  std::string name() const override { return s_.name; }
  ExecutorType provider_type() const override { return s_.type; }
  std::string model() const override { return s_.model; }
  ModelCapabilities capabilities() const override {
    // DeepSeek and MiniMax answer with reasoning_content beside the text
    const bool thinking = s_.type == ExecutorType::DeepSeek || s_.type == ExecutorType::MiniMax;
    // The values are positional, with the context window first and the reasoning flag last.
    return {s_.context_window, true, true, false, thinking};
  }
  // Tells only that a key and a URL are set; nothing is sent to find out whether they work.
  bool is_available() const override { return s_.api_key.has_value() && !s_.url.empty(); }

  boost::asio::awaitable<CompletionOutcome> complete(const Conversation& conversation,
                                                     const std::vector<ToolSpec>& tools,
                                                     runtime::CancellationToken cancel) const override {
    // The message names the variable to set, for example GROQ_API_KEY for Groq.
    if (!s_.api_key)
      co_return CompletionOutcome::failure(fmt::format("{} API key not set ({})", s_.name, key_variable(s_.type)));
    // The key goes into a header, where a line break would end the value early. It is refused
    // here, and the message does not repeat it.
    if (api::has_control_char(*s_.api_key))
      co_return CompletionOutcome::failure(s_.name + " key holds a control character and is not sent");
    // Conversation and tools are read in full before the await below and are not used after it.
    std::string body = request_body(s_, conversation, tools);
    lg().debug("{} complete: model={}, url={}", s_.name, s_.model, s_.url);
    http::Headers headers;
    headers.add("Authorization", "Bearer " + *s_.api_key);
    headers.add("Content-Type", "application/json");
    api::Reply reply;
    try {
      reply = co_await api::post(client_, s_.url, std::move(headers), std::move(body), s_.timeout_secs, cancel, s_.name);
    } catch (const executors::ExecutorError& e) {
      co_return CompletionOutcome::failure(e.what());
    }
    // An error body need not hold "choices", so the status is tested first; otherwise the caller
    // would see a parse failure in place of the status.
    if (!api::is_success(reply.status))
      co_return CompletionOutcome::failure(api::status_error(s_.name + " API", reply.status, reply.body));
    try {
      co_return read_response(reply.body);
    } catch (const std::exception& e) {
      co_return CompletionOutcome::failure(fmt::format("Failed to parse {} response: {}", s_.name, e.what()));
    }
  }

 private:
  Settings s_;
  http::Client client_;
};

}  // namespace

std::shared_ptr<ModelProvider> make_provider(Settings settings) {
  return std::make_shared<OpenAiCompatibleProvider>(std::move(settings));
}

}  // namespace corvanta::agent::harness::adapters::openai_compat
