// The MiniMax executor: the coding plan's Messages endpoint (default) or the
// chat-completions endpoint.

#include <fmt/format.h>

#include "agent/executors/api_call.h"
#include "agent/executors/api_settings.h"
#include "corvanta/agent/executors/api_executors.h"
#include "corvanta/agent/executors/api_records.h"
#include "corvanta/agent/executors/origins.h"
#include "corvanta/json/file.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"

namespace corvanta::agent::executors {
namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::agent::executors::minimax"); }

using api::member;

// Returns null for a missing member or one that is not a string, which keeps those apart from an
// empty string. The pointer leads into the document and is valid only as long as that lives.
const std::string* string_member(const json::Value* v, std::string_view name) {
  const json::Value* m = member(v, name);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

// The first "text" block's text; else the first block's text, else its
// content; else nothing.
std::string anthropic_style_text(const json::Value& doc) {
  const json::Value* content = member(&doc, "content");
  if (content == nullptr || !content->is_array() || content->as_array().empty()) return {};
  // Blocks of other types may come first: with a "thinking" block followed by a "text" block
  // holding "Hi", the answer is "Hi".
  for (const json::Value& block : content->as_array()) {
    const std::string* type = string_member(&block, "type");
    if (type != nullptr && *type == "text") {
      if (const std::string* text = string_member(&block, "text")) return *text;
      // Only the first "text" block is considered. If it has no text string, the search ends and
      // the fallbacks on the first block follow.
      break;
    }
  }
  // front is valid because an empty array has already returned above.
  const json::Value& first = content->as_array().front();
  if (const std::string* text = string_member(&first, "text")) return *text;
  if (const std::string* text = string_member(&first, "content")) return *text;
  return {};
}

// use_anthropic selects the path, the body, the headers and the reader of the reply. These four
// belong together, so a change to one form must be carried through all of them.
class MiniMaxExecutor final : public Executor {
 public:
  explicit MiniMaxExecutor(MiniMaxSettings s) : s_(std::move(s)), client_(api::make_client()) {}

  std::string name() const override { return "MiniMax"; }
  ExecutorType executor_type() const override { return ExecutorType::MiniMax; }
  bool is_available() const override { return s_.api_key.has_value(); }
  std::string model() const override { return s_.model; }

  std::string availability_info() const override {
    if (!s_.api_key) throw ExecutorError(missing_key());
    return fmt::format("API Key: {}, Model: {}, Endpoint: {}", api::mask_key(*s_.api_key), s_.model,
                       s_.use_anthropic ? "Anthropic (Coding Plan)" : "OpenAI");
  }

  boost::asio::awaitable<ExecutionResult> execute(std::string prompt, std::optional<std::string> system_prompt,
                                                  std::optional<std::string> /*working_dir*/,
                                                  runtime::CancellationToken cancel) const override {
    if (!s_.api_key) throw ExecutorError(missing_key());
    // Looked up on each run, so a changed MINIMAX_BASE_URL takes effect with the next one. An
    // unusable setting throws here and ends the run.
    const std::string origin = api::origin_setting("MINIMAX_BASE_URL", api::kMiniMaxOrigin);
    const auto start = std::chrono::steady_clock::now();
    // Names the endpoint in the log and in errors, so that a failure shows which of the two was in
    // use, as in "MiniMax OpenAI API".
    const std::string style = s_.use_anthropic ? "MiniMax Anthropic" : "MiniMax OpenAI";
    const std::string what = style + " API";
    std::string url;
    std::string body;
    http::Headers headers;
    if (s_.use_anthropic) {
      url = origin + "/anthropic/v1/messages";
      // a free value: keys in ascending order
      json::Writer w(body);
      // The writer fills body directly. The order of the calls is the order of the keys, so a new
      // field has to be put in at its alphabetical place.
      w.begin_object().key("max_tokens").value(std::uint32_t{4096});
      w.key("messages").begin_array().begin_object().key("content").value(prompt).key("role").value("user");
      w.end_object().end_array();
      w.key("model").value(s_.model);
      // In this form the system prompt is a field of its own beside the messages, not a message
      // with a role. It is left out when there is none.
      if (system_prompt) w.key("system").value(*system_prompt);
      w.end_object();
      lg().debug("MiniMax Anthropic API request: model={}, endpoint={}", s_.model, url);
      // A header value must not hold control characters, so such a key stops the run before the
      // request is sent. The message does not repeat the key.
      if (api::has_control_char(*s_.api_key))
        throw ExecutorError(what + " request failed: invalid header value for Authorization (control character)");
      // The key goes in the same Authorization header as for the other endpoint; only the version
      // header is extra.
      headers = {{"Authorization", "Bearer " + *s_.api_key},
                 {"anthropic-version", "2023-06-01"},
                 {"Content-Type", "application/json"}};
    } else {
      url = origin + "/v1/chat/completions";
      OpenAiRequest request;
      request.model = s_.model;
      // The texts are moved into the request, so neither may be used after this branch.
      if (system_prompt) request.messages.push_back({"system", std::move(*system_prompt)});
      request.messages.push_back({"user", std::move(prompt)});
      request.temperature = 0.7F;
      request.max_tokens = 4096;
      // The reply is read as one whole body, so streaming has to stay off.
      request.stream = false;
      write_open_ai_request_object(body, request);
      lg().debug("MiniMax OpenAI API request: model={}, endpoint={}", s_.model, url);
      if (api::has_control_char(*s_.api_key))
        throw ExecutorError(what + " request failed: invalid header value for Authorization (control character)");
      headers = {{"Authorization", "Bearer " + *s_.api_key}, {"Content-Type", "application/json"}};
    }
    const api::Reply reply =
        co_await api::post(client_, url, std::move(headers), std::move(body), s_.timeout_secs, cancel, what);
    // A failed status is reported with the reply's body and never reaches the answer reader.
    if (!api::is_success(reply.status)) throw ExecutorError(api::status_error(what, reply.status, reply.body));

    // Must get the same flag that shaped the request, since the two endpoints answer in different
    // layouts.
    ExecutionResult result = read_minimax_answer(reply.body, s_.use_anthropic);
    result.duration_ms = api::elapsed_ms(start);
    lg().info("{} responded in {}ms with {} chars", what, result.duration_ms, result.output.size());
    co_return result;
  }

 private:
  // Shared by availability_info and execute, so that both report a missing key in the same words.
  static std::string missing_key() {
    return "MINIMAX_API_KEY not set. Get your Coding Plan key from " + api::minimax_site();
  }

  MiniMaxSettings s_;
  http::Client client_;
};

}  // namespace

// Chat-completions replies go to the reader shared with other engines; only the Messages form is
// parsed here. The duration is left for execute to fill in.
ExecutionResult read_minimax_answer(std::string_view body, bool anthropic_style) {
  if (!anthropic_style) return read_openai_compat_answer(body, "MiniMax OpenAI");
  auto doc = json::parse(body);
  if (!doc) throw ExecutorError(fmt::format("Failed to parse MiniMax Anthropic response: {}", doc.error().to_string()));
  ExecutionResult result;
  result.output = anthropic_style_text(*doc);
  // An empty text block ends here too, since anthropic_style_text returns its empty string as
  // found.
  if (result.output.empty()) throw no_content("MiniMax Anthropic");
  const json::Value* usage = member(&*doc, "usage");
  if (usage != nullptr && usage->is_object()) {
    // Missing counts become 0 once a usage object is there; the last two fields are left absent in
    // this form.
    result.usage = ExecutionUsage{api::count(member(usage, "input_tokens")).value_or(0),
                                  api::count(member(usage, "output_tokens")).value_or(0), std::nullopt, std::nullopt};
  }
  return result;
}

std::unique_ptr<Executor> make_minimax_executor(MiniMaxSettings settings) {
  return std::make_unique<MiniMaxExecutor>(std::move(settings));
}

// Does the same lookup as execute, but an ExecutorError from it yields the built-in origin, so
// callers get an address even when the setting cannot be used.
std::string minimax_origin() {
  try {
    return api::origin_setting("MINIMAX_BASE_URL", api::kMiniMaxOrigin);
  } catch (const ExecutorError&) {
    // the runs themselves report the unusable setting
    return std::string(api::kMiniMaxOrigin);
  }
}

}  // namespace corvanta::agent::executors
