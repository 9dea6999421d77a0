// The GLM executor: a chat completion at the mainland or the international
// coding endpoint, read as a free JSON value.

#include <fmt/format.h>

#include "agent/executors/api_call.h"
#include "agent/executors/api_settings.h"
#include "corvanta/agent/executors/api_executors.h"
#include "corvanta/agent/executors/api_records.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"

namespace corvanta::agent::executors {
namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::agent::executors::glm"); }

using api::count;
using api::member;

// The answer: the first choice's content, else from its reasoning text the
// part from the first fence to the end of the next one (the code the model
// wrote while thinking), else the whole reasoning text.
std::string answer_text(const json::Value& doc) {
  const json::Value* choices = member(&doc, "choices");
  // An empty string stands for "no answer"; read_glm_answer turns it into an error.
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) return {};
  const json::Value* message = member(&choices->as_array().front(), "message");
  const json::Value* content = member(message, "content");
  // Empty content is treated like missing content, so the reasoning text gets its turn.
  if (content != nullptr && content->is_string() && !content->as_string().empty()) return content->as_string();
  const json::Value* reasoning = member(message, "reasoning_content");
  if (reasoning == nullptr || !reasoning->is_string()) return {};
  const std::string& r = reasoning->as_string();
  const std::size_t first = r.find("```");
  // Without a fence, or with one that is never closed, the whole reasoning text is the answer.
  if (first == std::string::npos) return r;
  // Starts after the three characters of the first fence, which would otherwise be found again.
  const std::size_t second = r.find("```", first + 3);
  if (second == std::string::npos) return r;
  // The fences stay in the result. For "ab", a fence, "x", a fence, "cd", first is 2 and second is
  // 6, so the length is 6 + 3 - 2 = 7: both fences and the "x".
  return r.substr(first, second + 3 - first);
}

// No usage object gives nullopt. With one, missing prompt or completion counts become 0, while a
// missing cached count stays absent.
std::optional<ExecutionUsage> answer_usage(const json::Value& doc) {
  const json::Value* usage = member(&doc, "usage");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  ExecutionUsage u;
  u.input_tokens = count(member(usage, "prompt_tokens")).value_or(0);
  u.output_tokens = count(member(usage, "completion_tokens")).value_or(0);
  u.cached_input_tokens = count(member(member(usage, "prompt_tokens_details"), "cached_tokens"));
  return u;
}

// Can be built without a key: is_available is then false, and both availability_info and execute
// throw before a request is made. The settings are fixed at construction, but GLM_BASE_URL is
// looked up on each run.
class GlmExecutor final : public Executor {
 public:
  explicit GlmExecutor(GlmSettings s) : s_(std::move(s)), client_(api::make_client()) {}

  std::string name() const override { return "GLM-4"; }
  ExecutorType executor_type() const override { return ExecutorType::Glm; }
  bool is_available() const override { return s_.api_key.has_value(); }
  std::string model() const override { return s_.model; }

  std::string availability_info() const override {
    if (!s_.api_key) throw ExecutorError("GLM_API_KEY not set. Get your API key from " + api::glm_key_page());
    return fmt::format("API Key: {}, Model: {}", api::mask_key(*s_.api_key), s_.model);
  }

  boost::asio::awaitable<ExecutionResult> execute(std::string prompt, std::optional<std::string> system_prompt,
                                                  std::optional<std::string> /*working_dir*/,
                                                  runtime::CancellationToken cancel) const override {
    if (!s_.api_key) {
      throw ExecutorError(fmt::format("GLM_API_KEY or ZAI_API_KEY not set. Get your API key from {} or {}",
                                      api::glm_key_page(), api::zai_key_page()));
    }
    // GLM_BASE_URL replaces both origins; the paths tell them apart
    const std::string url =
        s_.use_international
            ? api::origin_setting("GLM_BASE_URL", api::kGlmInternationalOrigin) + "/api/coding/paas/v4/chat/completions"
            : api::origin_setting("GLM_BASE_URL", api::kGlmMainlandOrigin) + "/api/paas/v4/chat/completions";
    const auto start = std::chrono::steady_clock::now();
    OpenAiRequest request;
    request.model = s_.model;
    // The system message has to come before the user's, as the order in the list is the order of
    // the conversation.
    if (system_prompt) request.messages.push_back({"system", std::move(*system_prompt)});
    request.messages.push_back({"user", std::move(prompt)});
    request.temperature = 0.7F;
    request.max_tokens = 4096;
    // read_glm_answer parses the body as one JSON document, which a streamed reply would not be.
    request.stream = false;
    lg().debug("GLM API request: model={}, endpoint={}", s_.model, url);
    // A control character such as a line end is not allowed in an HTTP header value. The run stops
    // before anything is sent, and the message leaves the key out.
    if (api::has_control_char(*s_.api_key)) {
      throw ExecutorError("GLM API request failed: invalid header value for Authorization (control character)");
    }
    http::Headers headers{{"Authorization", "Bearer " + *s_.api_key}, {"Content-Type", "application/json"}};
    std::string body;
    write_open_ai_request_object(body, request);
    // The wait uses client_ and the settings of this object, so the executor must stay alive until
    // the reply is in.
    const api::Reply reply =
        co_await api::post(client_, url, std::move(headers), std::move(body), s_.timeout_secs, cancel, "GLM API");
    // Tested before parsing, so that a refused request is reported with its status and not as a
    // missing answer.
    if (!api::is_success(reply.status)) throw ExecutorError(api::status_error("GLM API", reply.status, reply.body));
    ExecutionResult result = read_glm_answer(reply.body);
    result.duration_ms = api::elapsed_ms(start);
    lg().info("GLM API responded in {}ms with {} chars", result.duration_ms, result.output.size());
    co_return result;
  }

 private:
  GlmSettings s_;
  http::Client client_;
};

}  // namespace

// Leaves the duration at 0, since it sees only the body; execute puts in the measured time
// afterwards.
ExecutionResult read_glm_answer(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) throw ExecutorError(fmt::format("Failed to parse GLM response: {}", doc.error().to_string()));
  std::string text = answer_text(*doc);
  // Also covers a well-formed reply without choices, for which answer_text returns an empty
  // string.
  if (text.empty()) throw no_content("GLM");
  return ExecutionResult{std::move(text), answer_usage(*doc), 0, std::nullopt};
}

std::unique_ptr<Executor> make_glm_executor(GlmSettings settings) {
  return std::make_unique<GlmExecutor>(std::move(settings));
}

}  // namespace corvanta::agent::executors
