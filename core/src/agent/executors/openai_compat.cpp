// The chat-completions executor: one non-streaming completion per run.

#include <fmt/format.h>

#include "agent/executors/api_call.h"
#include "corvanta/agent/executors/api_executors.h"
#include "corvanta/agent/executors/api_records.h"
#include "corvanta/json/file.h"
#include "corvanta/log/log.h"

namespace corvanta::agent::executors {
namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::agent::executors::openai_compat"); }

// An HTTP header name: one or more token characters.
bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // "X-Title" passes, while "X Title" fails at the space and "X:" at the colon. The unsigned
    // char keeps bytes above 127 from turning negative, and none of them match.
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

// Holds the settings and one HTTP client for its whole life; execute is const and builds its
// request in locals. Failures found here, from bad settings to an empty answer, are thrown as
// ExecutorError.
class OpenAiCompatExecutor final : public Executor {
 public:
  explicit OpenAiCompatExecutor(OpenAiCompatSettings s) : s_(std::move(s)), client_(api::make_client()) {}

  std::string name() const override { return s_.name; }
  ExecutorType executor_type() const override { return s_.executor_type; }
  // Looks only at whether a key is set; no request is made, so a wrong key shows up first in
  // execute.
  bool is_available() const override { return !s_.api_key.empty(); }
  std::string model() const override { return s_.model; }

  std::string availability_info() const override {
    if (s_.api_key.empty()) throw ExecutorError(fmt::format("API key not set for {}", s_.name));
    // The key is masked because this text is meant for display.
    return fmt::format("API Key: {}, Model: {}", api::mask_key(s_.api_key), s_.model);
  }

  boost::asio::awaitable<ExecutionResult> execute(std::string prompt, std::optional<std::string> system_prompt,
                                                  std::optional<std::string> /*working_dir*/,
                                                  runtime::CancellationToken cancel) const override {
    // A settings mistake is kept in the settings and raised here, before anything is built or
    // sent.
    if (s_.setting_error) throw ExecutorError(*s_.setting_error);
    const auto start = std::chrono::steady_clock::now();
    OpenAiRequest request;
    request.model = s_.model;
    // The system message has to go in before the user message, since the list is sent in this
    // order.
    if (system_prompt) request.messages.push_back({"system", std::move(*system_prompt)});
    request.messages.push_back({"user", std::move(prompt)});
    request.temperature = s_.temperature;
    request.max_tokens = s_.max_tokens;
    request.stream = false;
    lg().debug("{} API request: model={}, url={}", s_.name, s_.model, s_.url);

    http::Headers headers;
    const std::string bearer = "Bearer " + s_.api_key;
    // A line break inside a header value would end the header early, so the whole value is checked
    // before it is set. The message leaves the key out.
    if (api::has_control_char(bearer)) {
      throw ExecutorError("Invalid API key format: the value holds a control character");
    }
    headers.set("Authorization", bearer);
    headers.set("Content-Type", "application/json");
    // The first bad name or value ends the run before the request is sent, and the error names the
    // header but not its value.
    for (const auto& [name, value] : s_.headers) {
      if (!is_header_name(name)) throw ExecutorError(fmt::format("Invalid header name {}: not a header name", name));
      if (api::has_control_char(value)) {
        throw ExecutorError(fmt::format("Invalid header value for {}: the value holds a control character", name));
      }
      headers.set(name, value);
    }
    std::string body;
    write_open_ai_request_object(body, request);

    const std::string what = fmt::format("{} API", s_.name);
    const api::Reply reply =
        co_await api::post(client_, s_.url, std::move(headers), std::move(body), s_.timeout_secs, cancel, what);
    // Has to come before parsing: an error body need not have the shape of a completion.
    if (!api::is_success(reply.status)) throw ExecutorError(api::status_error(what, reply.status, reply.body));

    ExecutionResult result = read_openai_compat_answer(reply.body, s_.name);
    result.duration_ms = api::elapsed_ms(start);
    lg().info("{} API responded in {}ms with {} chars", s_.name, result.duration_ms, result.output.size());
    co_return result;
  }

 private:
  OpenAiCompatSettings s_;
  http::Client client_;
};

}  // namespace

// Only the first choice is read. For a body that parses, a missing choice, message or content
// leaves the output empty, which throws no_content, so a returned result has text.
ExecutionResult read_openai_compat_answer(std::string_view body, std::string_view name) {
  auto answer = json::read_document(
      body, [](const json::Value& v) { return json::fields::read_or_throw(v, &read_open_ai_response); });
  if (!answer) throw ExecutorError(fmt::format("Failed to parse {} response: {}", name, answer.error().to_string()));
  ExecutionResult result;
  // one prompt, no tools: an answer without text (tool calls only, or no
  // choice) has nothing to reply with
  if (!answer->choices.empty() && answer->choices.front().message) {
    result.output = answer->choices.front().message->content.value_or("");
  }
  if (result.output.empty()) throw no_content(name);
  // A count missing inside usage becomes 0, so prompt_tokens 12 alone gives 12 and 0; without a
  // usage object the result's usage stays unset.
  if (answer->usage) {
    result.usage = ExecutionUsage{answer->usage->prompt_tokens.value_or(0),
                                  answer->usage->completion_tokens.value_or(0), std::nullopt, std::nullopt};
  }
  return result;
}

std::unique_ptr<Executor> make_openai_compat_executor(OpenAiCompatSettings settings) {
  return std::make_unique<OpenAiCompatExecutor>(std::move(settings));
}

}  // namespace corvanta::agent::executors
