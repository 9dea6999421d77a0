// Image attachment pre-analysis through the gateway's provider proxy.

#include "handlers/chat/image_description.h"

#include <fmt/format.h>

#include "corvanta/gateway/gateway_client.h"
#include "corvanta/gateway/provider_routes.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/blocking.h"

namespace corvanta::daemon::handlers::chat {

namespace {

// Turns an image into a bracketed text that can stand in for it, by asking a vision model through
// the gateway. The blocking function builds the request, sends it, extracts the answer's text and
// puts the attachment's name in front; exceptions in that path end in a fallback note. The
// awaitable variant moves its arguments into a job and runs the same function through
// spawn_blocking, so the coroutine's own thread does not wait on the network.
spdlog::logger& logger() { return log::logger("corvanta_daemon::handlers::chat::image_description"); }

constexpr std::string_view kVisionModel = "claude-sonnet-4-20250514";
constexpr std::string_view kDescribePrompt =
    "Describe this image concisely but thoroughly. Include all visible text, UI elements, code, and layout details.";
// Used when the gateway did answer but no text was found in it. A failed request gets the other
// note, built in the catch block below.
constexpr std::string_view kNotAnalyzed = "Image attached but could not be analyzed.";

// Builds a single user message with two blocks, the image as base64 and then the prompt about it.
// The data is passed on as received, without decoding or checking it here.
json::Value describe_request(const std::string& media_type, const std::string& data) {
  json::Object source{
      {"type", json::Value("base64")}, {"media_type", json::Value(media_type)}, {"data", json::Value(data)}};
  json::Array content{
      json::Value(json::Object{{"type", json::Value("image")}, {"source", json::Value(std::move(source))}}),
      json::Value(json::Object{{"type", json::Value("text")}, {"text", json::Value(kDescribePrompt)}})};
  json::Array messages{
      json::Value(json::Object{{"role", json::Value("user")}, {"content", json::Value(std::move(content))}})};
  return json::Value(json::Object{{"model", json::Value(kVisionModel)},
                                  {"max_tokens", json::Value(1024)},
                                  {"messages", json::Value(std::move(messages))}});
}

// The first text block's text, read as every one-shot gateway call reads
// its answer; an answer without one is reported as not analysed.
std::string description_of(const json::Value& answer) {
  std::optional<std::string> text = gateway::extract_anthropic_text(answer.find_last("content"));
  return text ? std::move(*text) : std::string(kNotAnalyzed);
}

}  // namespace

std::string describe_image_attachment_blocking(const gateway::GatewayClient* client,
                                               const std::optional<std::string>& media_type,
                                               const std::string& base64_data, const std::optional<std::string>& name) {
  const std::string type = media_type.value_or("image/png");
  const std::string shown = name.value_or("attachment");
  try {
    // Thrown inside the try on purpose of control flow: a missing client then takes the same way
    // as a failed request, a warning in the log and the note as result.
    if (client == nullptr) throw gateway::GatewayError::not_authenticated();
    const std::string description =
        description_of(client->proxy_provider_request("anthropic", describe_request(type, base64_data)));
    logger().info("Pre-analyzed attachment '{}' for non-Gateway provider ({}B desc)", shown, description.size());
    return fmt::format("[Attached image: {}]\n{}", shown, description);
  } catch (const std::exception& e) {
    logger().warn("Attachment pre-analysis failed: {}", e.what());
    // The error's text stays in the log and the note names only the file and its type. With
    // neither given it reads "[Attached file: attachment (image/png) — vision analysis
    // unavailable]".
    return fmt::format("[Attached file: {} ({}) — vision analysis unavailable]", shown, type);
  }
}

boost::asio::awaitable<std::string> describe_image_attachment(std::optional<std::string> media_type,
                                                              std::string base64_data, std::optional<std::string> name,
                                                              std::shared_ptr<gateway::GatewayClient> client) {
  // The job owns all it uses, because it runs on another thread. Its shared pointer keeps the
  // client alive while the blocking function works with the raw one.
  auto job = [client = std::move(client), media_type = std::move(media_type), data = std::move(base64_data),
              name = std::move(name)] {
    return describe_image_attachment_blocking(client.get(), media_type, data, name);
  };
  std::string text = co_await runtime::spawn_blocking(std::move(job));
  co_return text;
}

}  // namespace corvanta::daemon::handlers::chat
