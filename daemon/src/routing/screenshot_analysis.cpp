// Screenshot analysis: a vision model describes a client's screenshot,
// asked through the maker's gateway on its messages route; nothing is
// stored and no event is sent.

#include <fmt/format.h>

#include "corvanta/gateway/gateway_client.h"
#include "corvanta/gateway/provider_routes.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/screenshot_analysis.h"
#include "routing/handlers.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::routing {
using protocol::RequestKind;
using protocol::WsResponse;

namespace {

// Turns an AnalyzeScreenshot request into one user message made of an image and a prompt, sends it
// through the gateway client and holds the calling thread until the answer is there.
// handle_screenshot_analysis picks out the kind, analyze_screenshot does the work, and
// media_type_of labels the image. A GatewayError becomes a 502 here, while other exceptions pass
// up to the job in route_request, which answers 500.
constexpr std::string_view kDefaultModel = "claude-sonnet-4-20250514";
constexpr std::string_view kDefaultPrompt =
    "Analyze this screenshot. Describe what you see, identify UI elements, and note any issues.";
constexpr std::string_view kNoAnalysis = "No analysis returned";

// "/9j/" is the Base64 form of the JPEG start marker; the image is not
// decoded, so everything else is sent as PNG.
std::string_view media_type_of(std::string_view image_base64) {
  // Data beginning "/9j/4AAQ" is labelled image/jpeg; data beginning "iVBORw0K" is labelled
  // image/png.
  return image_base64.starts_with("/9j/") ? "image/jpeg" : "image/png";
}

WsResponse analyze_screenshot(const protocol::AnalyzeScreenshotData& request, const DaemonState& state) {
  // Checked before the body is built, so an empty image costs no gateway call.
  if (request.image_base64.empty()) return protocol::error_response(400, "No image data provided", true);
  // Only an absent prompt takes the default: an empty string counts as a prompt and is sent as it
  // is. The model follows the same rule.
  const std::string prompt = request.prompt.value_or(std::string(kDefaultPrompt));
  const std::string model = request.model.value_or(std::string(kDefaultModel));

  json::Object source{{"type", json::Value("base64")},
                      {"media_type", json::Value(media_type_of(request.image_base64))},
                      {"data", json::Value(request.image_base64)}};
  json::Array content{
      json::Value(json::Object{{"type", json::Value("image")}, {"source", json::Value(std::move(source))}}),
      json::Value(json::Object{{"type", json::Value("text")}, {"text", json::Value(prompt)}})};
  json::Array messages{
      json::Value(json::Object{{"role", json::Value("user")}, {"content", json::Value(std::move(content))}})};
  const json::Value body = json::canonical(json::Value(json::Object{
      {"model", json::Value(model)}, {"max_tokens", json::Value(2048)}, {"messages", json::Value(std::move(messages))}}));

  json::Value answer;
  try {
    // Thrown inside the try so that a daemon without a gateway client ends in the same catch, and
    // the same 502, as a failed call.
    if (!state.gateway_client) throw gateway::GatewayError::not_authenticated();
    answer = state.gateway_client->proxy_provider_request("anthropic", body);
  } catch (const gateway::GatewayError& e) {
    const std::string text = fmt::format("Screenshot analysis failed: {}", e.what());
    log::logger(kLogTarget).warn("{}", text);
    return protocol::error_response(502, text, true);
  }
  // a vision answer is messages-shaped; a chat-completions one holds no analysis
  const std::optional<std::string> analysis = gateway::extract_anthropic_text(answer.find_last("content"));
  // The model named in the answer wins over the one asked for; the requested name is shown when
  // the field is missing or is not a string.
  const json::Value* answered_by = answer.find_last("model");
  const std::string shown_model = answered_by != nullptr && answered_by->is_string() ? answered_by->as_string() : model;
  // An answer without text still succeeds and carries kNoAnalysis, unlike quick chat, which turns
  // that case into a 502.
  return protocol::data_response(json::Value(
      json::Object{{"session_id", json::Value(request.session_id)},
                   {"analysis", json::Value(analysis && !analysis->empty() ? *analysis : std::string(kNoAnalysis))},
                   {"model", json::Value(shown_model)}}));
}

}  // namespace

WsResponse handle_screenshot_analysis(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::AnalyzeScreenshot:
      return with<RequestKind::AnalyzeScreenshot>(request, [&](const auto& d) { return analyze_screenshot(d, state); });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::routing
