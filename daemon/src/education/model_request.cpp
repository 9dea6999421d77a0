#include "education/model_request.h"

#include <fmt/format.h>

#include "content_filter/content_filter.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/text/utf8.h"
#include "costs/budget_enforcer.h"
#include "kid_protections/kid_protections.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::education {

namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";

}  // namespace

json::Value model_request(std::string user_message, std::optional<std::string> system) {
  json::Object message;
  message.push_back({"role", json::Value("user")});
  message.push_back({"content", json::Value(std::move(user_message))});
  json::Object body;
  body.push_back({"model", json::Value(kEduModel)});
  body.push_back({"max_tokens", json::Value(kEduMaxTokens)});
  if (system) body.push_back({"system", json::Value(std::move(*system))});
  body.push_back({"messages", json::Value(json::Array{json::Value(std::move(message))})});
  return json::Value(std::move(body));
}

json::Value ask_gateway(const DaemonState& state, const json::Value& body) {
  if (!state.gateway_client) throw gateway::GatewayError::not_authenticated();
  return state.gateway_client->proxy_provider_request("anthropic", body);
}

std::optional<std::string> first_text_block(const json::Value& answer) {
  const json::Value* content = answer.find_last("content");
  if (content == nullptr || !content->is_array()) return std::nullopt;
  for (const json::Value& block : content->as_array()) {
    const json::Value* type = block.find_last("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "text") continue;
    const json::Value* text = block.find_last("text");
    if (text == nullptr || !text->is_string()) return std::nullopt;
    return text->as_string();
  }
  return std::nullopt;
}

std::string strip_code_fences(std::string_view text) {
  text = text::trim_unicode_whitespace(text);
  while (text.starts_with(kJsonFence)) text.remove_prefix(kJsonFence.size());
  while (text.starts_with(kFence)) text.remove_prefix(kFence.size());
  while (text.ends_with(kFence)) text.remove_suffix(kFence.size());
  return std::string(text::trim_unicode_whitespace(text));
}

std::optional<std::string> age_bracket(const DaemonState& state) {
  if (!state.kid_protections) return std::nullopt;
  const std::optional<json::Value> profile = state.kid_protections->account_profile();
  if (!profile) return std::nullopt;
  return kid_protections::profile_text(*profile, "age_bracket", "ageBracket");
}

std::optional<std::string> budget_refusal(const DaemonState& state) {
  if (!state.budget_enforcer) return std::nullopt;
  const costs::BudgetCheckOutcome outcome =
      state.budget_enforcer->check_budget(std::string(kid_protections::kDefaultBudgetUser), 0.0);
  if (outcome.allowed) return std::nullopt;
  return outcome.reason.value_or("budget exhausted");
}

std::optional<std::string> filter_block(const DaemonState& state, const std::vector<std::string_view>& texts) {
  const content_filter::ContentFilterLevel level = kid_protections::current_filter_level(state);
  if (level == content_filter::ContentFilterLevel::Off) return std::nullopt;
  for (std::string_view text : texts) {
    content_filter::ContentCheckResult verdict = content_filter::check_content(level, text);
    if (!verdict.allowed) return verdict.reason.value_or("blocked");
  }
  return std::nullopt;
}

}  // namespace corvanta::daemon::education
