// The Anthropic Messages executor: one non-streaming request per run.

#include <fmt/format.h>

#include "agent/executors/api_call.h"
#include "agent/executors/api_settings.h"
#include "corvanta/agent/executors/api_executors.h"
#include "corvanta/agent/executors/api_records.h"
#include "corvanta/json/file.h"
#include "corvanta/log/log.h"

namespace corvanta::agent::executors {
namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::agent::executors::anthropic_api"); }

std::string missing_key() { return "ANTHROPIC_API_KEY not set. Get your API key from " + api::anthropic_key_page(); }

// Walks the content blocks in order: a text block's text goes to `on_text`,
// a tool-use block to `on_tool_use`; a block of a kind this reader does not
// know ("thinking" and what comes later) is passed over, so a new kind of
// block does not lose the answer. A block that is not an object or has no
// type fails the answer, and so does a malformed text block.
template <class OnText, class OnToolUse>
void walk_blocks(const std::vector<json::Value>& content, OnText&& on_text, OnToolUse&& on_tool_use) {
  for (const json::Value& block : content) {
    if (!block.is_object())
      throw json::ReadError("invalid type: expected a content block object", json::fields::found_at(block));
    const json::Value* type = block.find("type");
    if (type == nullptr) throw json::ReadError("missing field `type`", block.end());
    if (!type->is_string()) continue;
    if (type->as_string() == "text") {
      on_text(json::fields::read_or_throw(block, &read_anthropic_text).text);
    } else if (type->as_string() == "tool_use") {
      on_tool_use(block);
    }
  }
}

// The run's output: every text block, joined. A malformed tool-use block
// fails the answer too, since the run would otherwise end without the call
// the model made.
std::string answer_text(const AnthropicResponse& answer) {
  std::string text;
  if (!answer.content) return text;
  walk_blocks(
      *answer.content, [&](std::string&& t) { text += t; },
      [](const json::Value& block) { json::fields::read_or_throw(block, &read_anthropic_tool_use); });
  return text;
}

class AnthropicApiExecutor final : public Executor {
 public:
  explicit AnthropicApiExecutor(AnthropicApiSettings s) : s_(std::move(s)), client_(api::make_client()) {}

  std::string name() const override { return "Anthropic API"; }
  ExecutorType executor_type() const override { return ExecutorType::AnthropicApi; }
  bool is_available() const override { return s_.api_key.has_value(); }
  std::string model() const override { return s_.model; }

  std::string availability_info() const override {
    if (!s_.api_key) throw ExecutorError(missing_key());
    return fmt::format("API Key: {}, Model: {}", api::mask_key(*s_.api_key), s_.model);
  }

  boost::asio::awaitable<ExecutionResult> execute(std::string prompt, std::optional<std::string> system_prompt,
                                                  std::optional<std::string> /*working_dir*/,
                                                  runtime::CancellationToken cancel) const override {
    if (!s_.api_key) throw ExecutorError(missing_key());
    const std::string url = api::origin_setting("ANTHROPIC_BASE_URL", api::kAnthropicOrigin) + "/v1/messages";
    const auto start = std::chrono::steady_clock::now();
    AnthropicRequest request;
    request.model = s_.model;
    request.messages.push_back({"user", std::move(prompt)});
    request.max_tokens = s_.max_tokens;
    request.system = std::move(system_prompt);
    request.stream = false;
    lg().debug("Anthropic API request: model={}", s_.model);
    if (api::has_control_char(*s_.api_key)) {
      throw ExecutorError("Anthropic API request failed: invalid header value for x-api-key (control character)");
    }
    http::Headers headers{
        {"x-api-key", *s_.api_key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
    std::string body;
    write_anthropic_request_object(body, request);
    const api::Reply reply =
        co_await api::post(client_, url, std::move(headers), std::move(body), s_.timeout_secs, cancel, "Anthropic API");
    if (!api::is_success(reply.status))
      throw ExecutorError(api::status_error("Anthropic API", reply.status, reply.body));

    ExecutionResult result = read_anthropic_api_answer(reply.body);
    result.duration_ms = api::elapsed_ms(start);
    lg().info("Anthropic API responded in {}ms with {} chars", result.duration_ms, result.output.size());
    co_return result;
  }

 private:
  AnthropicApiSettings s_;
  http::Client client_;
};

}  // namespace

ExecutionResult read_anthropic_api_answer(std::string_view body) {
  ExecutionResult result;
  std::optional<std::string> stop_reason;
  auto read = json::read_document(body, [&](const json::Value& v) {
    AnthropicResponse answer = json::fields::read_or_throw(v, &read_anthropic_response);
    result.output = answer_text(answer);
    stop_reason = answer.stop_reason;
    if (answer.usage) {
      result.usage = ExecutionUsage{answer.usage->input_tokens.value_or(0), answer.usage->output_tokens.value_or(0),
                                    std::nullopt, std::nullopt};
    }
    return true;
  });
  if (!read) throw ExecutorError(fmt::format("Failed to parse Anthropic response: {}", read.error().to_string()));
  if (result.output.empty()) throw no_content("Anthropic API", stop_reason ? "stop reason: " + *stop_reason : "");
  return result;
}

std::unique_ptr<Executor> make_anthropic_api_executor(AnthropicApiSettings settings) {
  return std::make_unique<AnthropicApiExecutor>(std::move(settings));
}

}  // namespace corvanta::agent::executors
