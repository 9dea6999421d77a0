/*
 * Prepares what a chat turn needs around an engine run and carries out the gateway's vision
 * request. For an attachment, vision_url and vision_body build the request, send_vision_request
 * posts it, and vision_answer_text picks the answer out of the reply. An HTTP error, a status
 * outside 2xx, a body that does not parse and a reply without text each come back as a failure
 * message with no text set. The functions keep no state between calls.
 */
#include "agent/chat_orchestrator/turn_support.h"

#include <fmt/format.h>

#include <algorithm>

#include "corvanta/agent/chat_orchestrator/attachments.h"
#include "corvanta/agent/chat_orchestrator/cli_tools.h"
#include "corvanta/http/client.h"
#include "corvanta/http/status.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::chat_orchestrator {

using executors::ExecutorType;

executors::SessionRunSettings session_settings(const OrchestratorConfig& config) {
  executors::SessionRunSettings s;
  s.engine = config.executor_type;
  s.model = config.model;
  s.gateway_base_url = config.gateway_url;
  s.gateway_token = config.gateway_key;
  s.provider_name = config.provider;
  // Any mode other than 0 turns the lookup on; the modes are not told apart here.
  s.provider_lookup = config.provider_entry_mode != 0;
  for (const auto& e : config.provider_entries) s.providers.push_back({e.name, e.extra});
  return s;
}

std::string_view api_key_variable(ExecutorType type) {
  switch (type) {
    case ExecutorType::ClaudeCli: return "ANTHROPIC_API_KEY";
    case ExecutorType::Gemini: return "GOOGLE_API_KEY";
    case ExecutorType::Codex: return "OPENAI_API_KEY";
    case ExecutorType::Ollama: return "";
    case ExecutorType::Groq: return "GROQ_API_KEY";
    case ExecutorType::DeepInfra: return "DEEPINFRA_API_KEY";
    case ExecutorType::Cerebras: return "CEREBRAS_API_KEY";
    case ExecutorType::TogetherAi: return "TOGETHER_API_KEY";
    case ExecutorType::DeepSeek: return "DEEPSEEK_API_KEY";
    case ExecutorType::AnthropicApi: return "ANTHROPIC_API_KEY";
    case ExecutorType::OpenAi: return "OPENAI_API_KEY";
    case ExecutorType::OpenRouter: return "OPENROUTER_API_KEY";
    case ExecutorType::Mistral: return "MISTRAL_API_KEY";
    case ExecutorType::Xai: return "XAI_API_KEY";
    case ExecutorType::Glm: return "GLM_API_KEY";
    case ExecutorType::MiniMax: return "MINIMAX_API_KEY";
    case ExecutorType::Gateway: return "";
  }
  // The switch has no default, so a compiler that checks enum switches can point out a newly added
  // engine. This line answers a value that matches no case.
  return "";
}

std::vector<std::string> cli_blocked_names(const OrchestratorConfig& config) {
  // A configured list replaces the orchestrator's default instead of adding to it. The limits are
  // added after either one, so a configured list cannot lift them.
  std::vector<std::string> names =
      config.disallowed_tools.empty() ? orchestrator_blocked_tools() : config.disallowed_tools;
  for (const auto& name : blocked_tool_names(config.limits))
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  // Denied names go in as they were written, while blocked_tool_names also lists the aliases of
  // each row it names.
  for (const auto& name : config.limits.denied)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  // The mapping comes last so that it covers the names from all three sources.
  return cli_tool_names(names);
}

CliRetry cli_session_retry(std::string_view error) {
  // The search is for a part of the message, since other words such as the id may surround it. It
  // rests on the CLI's exact wording: a reworded message gives none, and so no retry.
  if (error.find("No conversation found with session ID") != std::string_view::npos) return CliRetry::fresh;
  if (error.find("is already in use") != std::string_view::npos) return CliRetry::resume;
  return CliRetry::none;
}

std::string vision_url(std::string_view gateway_url, std::string_view provider) {
  std::string route;
  if (provider == "anthropic") {
    route = "anthropic/v1/messages";
  } else if (provider == "google") {
    route = "google/v1/generateContent";
  } else {
    route = fmt::format("{}/v1/chat/completions", provider);
  }
  // The gateway's own /v1/ stands before the provider's route, so the version appears twice:
  // "groq" gives /v1/groq/v1/chat/completions after the base address.
  return fmt::format("{}/v1/{}", gateway_url, route);
}

std::string vision_body(const OrchestratorConfig& config, std::string_view message) {
  std::vector<json::Value> content =
      build_attachment_content(message, config.attachment_data.value_or(""),
                               config.attachment_mime.value_or("image/png"), config.provider.value_or("anthropic"));
  json::Object user;
  // The blocks are moved, not copied, because they can hold a whole encoded image. `content` must
  // not be read after this.
  user.push_back({"content", json::Value(json::Array(std::make_move_iterator(content.begin()),
                                                     std::make_move_iterator(content.end())))});
  user.push_back({"role", json::Value("user")});
  json::Array messages;
  messages.emplace_back(std::move(user));
  json::Object body;
  body.push_back({"max_tokens", json::Value(std::uint64_t{4096})});
  body.push_back({"messages", json::Value(std::move(messages))});
  body.push_back({"model", json::Value(config.model.value_or(std::string(kVisionDefaultModel)))});
  // Without a system prompt the member is left out, not sent as null.
  if (config.system_prompt) body.push_back({"system", json::Value(*config.system_prompt)});
  return json::to_string(json::Value(std::move(body)));
}

std::optional<std::string> vision_answer_text(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  // A non-empty "content" array settles the reply: if none of its blocks is text the answer is
  // nullopt, and "choices" is not tried. An empty array falls through to "choices".
  if (const json::Value* content = reply.find("content");
      content && content->is_array() && !content->as_array().empty()) {
    for (const json::Value& block : content->as_array()) {
      if (!block.is_object()) continue;
      const json::Value* type = block.find("type");
      const json::Value* text = block.find("text");
      if (type && type->is_string() && type->as_string() == "text" && text && text->is_string())
        return text->as_string();
    }
    return std::nullopt;
  }
  if (const json::Value* choices = reply.find("choices");
      choices && choices->is_array() && !choices->as_array().empty()) {
    // front() needs the check above that the array is not empty. Later choices are ignored.
    const json::Value& first = choices->as_array().front();
    const json::Value* message = first.is_object() ? first.find("message") : nullptr;
    if (message && message->is_object()) {
      // The order is the preference: reasoning_content is used only when content is missing, not a
      // string or empty. An empty content beside a reasoning_content of "42" gives "42".
      for (std::string_view key : {"content", "reasoning_content"}) {
        const json::Value* v = message->find(key);
        if (v && v->is_string() && !v->as_string().empty()) return v->as_string();
      }
    }
  }
  return std::nullopt;
}

VisionAnswer send_vision_request(const VisionRequest& request, std::stop_token stop) {
  http::Request req;
  req.method = "POST";
  req.url = request.url;
  req.header("Authorization", fmt::format("Bearer {}", request.key));
  req.json(request.body);
  // A request that sets no timeout of its own waits 120,000 ms, two minutes.
  req.timeout(request.timeout);
  http::Response response;
  try {
    // Only http::Error is turned into a failure message; an exception of another type would pass
    // on to the caller.
    response = req.send(stop);
  } catch (const http::Error& e) {
    return {std::nullopt, fmt::format("Gateway vision request failed: {}", e.what())};
  }
  // The status is tested before the body is parsed, so an error page that is not JSON is reported
  // by its status and not as a parse failure. 299 still passes, 300 does not.
  if (response.status < 200 || response.status > 299) {
    return {std::nullopt, fmt::format("Gateway returned {}: {}", http::status_text(response.status),
                                      text::cut_outside_text(response.body))};
  }
  auto reply = json::parse(response.body);
  if (!reply) return {std::nullopt, fmt::format("Failed to parse gateway response: {}", reply.error().to_string())};
  // an answer without text is no answer: the agent loop gets the message
  if (auto text = vision_answer_text(*reply)) return {std::move(text), {}};
  // Reached when the body is valid JSON but has neither of the two known answer shapes, or has one
  // without usable text.
  return {std::nullopt, "No response content returned."};
}

}  // namespace corvanta::agent::chat_orchestrator
