// Quick chat: one prompt to one model through the maker's gateway, answered
// with the model's text and how long the gateway took; no session, history
// or stored message.

#include <chrono>

#include <fmt/format.h>

#include "corvanta/gateway/gateway_client.h"
#include "corvanta/gateway/provider_routes.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/quick_chat.h"
#include "routing/handlers.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::routing {
using protocol::RequestKind;
using protocol::WsResponse;

namespace {

constexpr std::string_view kDefaultModel = "claude-sonnet-4-20250514";
constexpr std::string_view kDefaultProvider = "anthropic";

WsResponse quick_chat(const protocol::QuickChatData& request, const DaemonState& state) {
  // an empty string is a choice of its own: only absent or null take the default
  const std::string model = request.model.value_or(std::string(kDefaultModel));
  const std::string provider = request.provider.value_or(std::string(kDefaultProvider));
  // the name becomes part of the gateway's path: refused before anything is sent
  if (!gateway::is_valid_provider(provider))
    return protocol::error_response(400, fmt::format("Invalid provider: {}", provider), false);

  json::Array messages{
      json::Value(json::Object{{"role", json::Value("user")}, {"content", json::Value(request.prompt)}})};
  const json::Value body = json::canonical(json::Value(json::Object{
      {"model", json::Value(model)}, {"max_tokens", json::Value(1024)}, {"messages", json::Value(std::move(messages))}}));

  const auto started = std::chrono::steady_clock::now();
  json::Value answer;
  try {
    if (!state.gateway_client) throw gateway::GatewayError::not_authenticated();
    answer = state.gateway_client->proxy_provider_request(provider, body);
  } catch (const gateway::GatewayError& e) {
    return protocol::error_response(502, fmt::format("Quick chat failed: {}", e.what()), true);
  }
  std::optional<std::string> text = gateway::extract_anthropic_text(answer.find_last("content"));
  text = gateway::extract_openai_message_content(std::move(text), answer);
  text = gateway::extract_openai_reasoning_content(std::move(text), answer);
  // an answer without text is the model's failure, not an empty reply
  if (!text || text->empty())
    return protocol::error_response(502, "Quick chat failed: the model answered with no content", true);
  const json::Value* answered_by = answer.find_last("model");
  const std::string shown_model = answered_by != nullptr && answered_by->is_string() ? answered_by->as_string() : model;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto latency_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return protocol::data_response(json::Value(json::Object{{"response", json::Value(std::move(*text))},
                                                          {"model", json::Value(shown_model)},
                                                          {"latency_ms", json::Value(latency_ms)}}));
}

}  // namespace

WsResponse handle_quick_chat(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::QuickChat:
      return with<RequestKind::QuickChat>(request, [&](const auto& d) { return quick_chat(d, state); });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::routing
