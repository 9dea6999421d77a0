// Model strategy: per-session model overrides, per-project strategies, the
// global routing and the gateway's enabled models.

#include <exception>

#include <fmt/format.h>

#include "costs/handlers.h"
#include "costs/session_override.h"
#include "corvanta/config/providers.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/database/state_database.h"
#include "corvanta/gateway/catalogue.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/costs.h"
#include "corvanta/runtime/block_on.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::costs {
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::model_strategy"); }

// The reply when no usable global routing is stored: mode "default", the single provider
// "anthropic" and no rules. It is built for the answer only and not written to the settings table.
json::Value default_routing() {
  return json::Value(json::Object{{"mode", "default"},
                                  {"provider_order", json::Value(json::Array{json::Value("anthropic")})},
                                  {"rules", json::Value(json::Array{})}});
}

// The same fallback for one project. Both model fields are empty JSON values rather than missing
// keys, and project_id repeats the id asked for, so a request for "p1" with nothing stored still
// gets an object naming "p1".
json::Value default_strategy(const std::string& project_id) {
  return json::Value(json::Object{{"fallback_model", json::Value()},
                                  {"mode", "default"},
                                  {"primary_model", json::Value()},
                                  {"project_id", json::Value(project_id)},
                                  {"routing_rules", json::Value(json::Array{})}});
}

// The stored JSON of a key; none when the read fails, nothing is stored or
// the text is not JSON.
std::optional<json::Value> stored_json(database::StateDatabase& db, const std::string& key) {
  // All three failures end in the same empty result without a log line, and both callers turn it
  // into their default through value_or. A caller that has to tell a missing key from unreadable
  // text cannot use this helper.
  try {
    auto text = db.get_setting(key);
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// From this blocking-pool thread: the catalogue's mutex is an asynchronous
// one, so the wait runs on a private loop here.
std::vector<gateway::GatewayModel> catalogue_models(const std::shared_ptr<gateway::GatewayCatalogue>& catalogue,
                                                    const std::shared_ptr<gateway::GatewayClient>& client) {
  return runtime::run_here(gateway::get_gateway_models(catalogue, client));
}

}  // namespace

WsResponse handle_override_model(DaemonState& state, database::StateDatabase& db,
                                 const protocol::OverrideModelData& request) {
  const std::string& session_id = request.session_id;
  // a provider that providers.json does not hold would answer nothing
  if (request.provider_id && !request.provider_id->empty()) {
    // Starting from false means that a daemon holding no provider configuration answers 404 to any
    // named provider. An empty provider id skips this check and is stored below as empty, which
    // reads as no choice: sending "" clears an earlier provider override, while leaving the field
    // out keeps it.
    bool known = false;
    // The result of read() is a temporary that ends with this statement, so no hold on the
    // provider configuration lasts into the database writes below.
    if (state.provider_config) known = state.provider_config->read()->providers.contains(*request.provider_id);
    if (!known)
      return protocol::error_response(404, fmt::format("Provider '{}' not found", *request.provider_id), true);
  }
  try {
    // the provider first: a turn that reads between the two writes runs
    // the new provider's own model rather than the old one's
    if (request.provider_id) db.set_setting(provider_override_key(session_id), *request.provider_id);
    // An empty model is written like any other text and by the rule of these keys counts as no
    // choice, so this is also the way back to the provider's own model.
    db.set_setting(model_override_key(session_id), request.model);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to save model override: {}", e.what()), true);
  }
  // Reached only after the writes went through, so a logged override is a stored one.
  if (request.provider_id) {
    lg().info("Model override for session {}: {} on provider {}", session_id, request.model, *request.provider_id);
  } else {
    lg().info("Model override for session {}: {}", session_id, request.model);
  }
  return WsResponse{{ResponseKind::ModelOverrideResult, protocol::SuccessData{true}}};
}

WsResponse handle_get_model_routing(database::StateDatabase& db) {
  // The stored JSON goes out as it is, whatever its shape: only text that does not parse is
  // replaced by the default, and the two are never merged field by field.
  json::Value routing = stored_json(db, "global_model_routing").value_or(default_routing());
  return WsResponse{{ResponseKind::ModelRoutingResult, protocol::ModelRoutingResultData{std::move(routing)}}};
}

WsResponse handle_get_model_strategy(database::StateDatabase& db, const std::string& project_id) {
  // The key must stay the same as the one handle_set_model_strategy writes, prefix and colon
  // included; otherwise a saved strategy would be answered with the default.
  json::Value strategy = stored_json(db, "model_strategy:" + project_id).value_or(default_strategy(project_id));
  return WsResponse{{ResponseKind::ModelStrategyResult, protocol::ModelStrategyResultData{std::move(strategy)}}};
}

WsResponse handle_set_model_strategy(database::StateDatabase& db, const std::string& project_id,
                                     const json::Value& strategy) {
  // The strategy is written to text without a look at its fields, and stored_json parses that text
  // again on the next read. What a client may put in it is therefore not limited here.
  std::string text;
  json::Writer(text).any(strategy);
  try {
    db.set_setting("model_strategy:" + project_id, text);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to save model strategy: {}", e.what()), true);
  }
  lg().info("Updated model strategy for project {}", project_id);
  return protocol::ok_response(fmt::format("Model strategy updated for project {}", project_id));
}

WsResponse handle_get_gateway_models(DaemonState& state) {
  std::vector<protocol::GatewayModelInfo> out;
  // Without a catalogue or a client the answer is an empty list, not an error.
  if (state.gateway_models && state.gateway_client) {
    // The loop owns the returned vector until it ends, so the strings can be moved out of each
    // model instead of copied.
    for (gateway::GatewayModel& m : catalogue_models(state.gateway_models, state.gateway_client)) {
      if (!m.enabled) continue;
      protocol::GatewayModelInfo info;
      info.id = std::move(m.id);
      info.model_id = std::move(m.model_id);
      info.provider = std::move(m.provider);
      info.display_name = std::move(m.display_name);
      info.description = std::move(m.description);
      info.cost_input_per_m = m.cost_input_per_m;
      info.cost_output_per_m = m.cost_output_per_m;
      info.markup_factor = m.markup_factor;
      info.context_window = m.context_window;
      info.max_output_tokens = m.max_output_tokens;
      info.supports_streaming = m.supports_streaming;
      info.supports_tools = m.supports_tools;
      info.supports_vision = m.supports_vision;
      // This has to come before the next line, which moves m.category away. A model with no
      // category list gets a list of its single category: category "chat" with empty categories
      // gives {"chat"}.
      info.categories = m.categories.empty() ? std::vector<std::string>{m.category} : std::move(m.categories);
      info.category = std::move(m.category);
      info.quality_tier = m.quality_tier;
      info.speed_tier = m.speed_tier;
      info.min_plan_tier = std::move(m.min_plan_tier);
      info.enabled = true;
      out.push_back(std::move(info));
    }
  }
  return WsResponse{{ResponseKind::GatewayModels, protocol::GatewayModelsData{std::move(out)}}};
}

}  // namespace corvanta::daemon::costs
