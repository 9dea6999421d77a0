// The model providers: listing, updating and the built-in model tables.

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <array>
#include <span>
#include <stdexcept>

#include "corvanta/agent/executors/origins.h"
#include "corvanta/config/provider.h"
#include "corvanta/config/providers.h"
#include "corvanta/files/user_file.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/utf8.h"
#include "corvanta/agent/executors/config.h"
#include "handlers/agents/providers.h"
#include "handlers/config/config.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::config {
namespace cc = corvanta::config;
using cc::ProviderKind;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::config"); }

runtime::RwLock<cc::ProviderConfig>& providers_of(DaemonState& state) {
  if (!state.provider_config) throw std::runtime_error("the providers configuration is not loaded");
  return *state.provider_config;
}

// The model a "claude-max" entry is listed with: it has none of its own.
constexpr std::string_view kClaudeMaxModel = "claude-sonnet-4-20250514";

struct ModelRow {
  std::string_view id;
  std::string_view name;
};

constexpr std::array<ModelRow, 5> kAnthropicModels = {{
    {"claude-opus-4-6", "Claude Opus 4.6"},
    {"claude-sonnet-4-6", "Claude Sonnet 4.6"},
    {"claude-haiku-4-5-20251001", "Claude Haiku 4.5"},
    {"claude-sonnet-4-20250514", "Claude Sonnet 4"},
    {"claude-opus-4-20250514", "Claude Opus 4"},
}};
constexpr std::array<ModelRow, 6> kOpenAiModels = {{
    {"gpt-4o", "GPT-4o"},
    {"gpt-4o-mini", "GPT-4o Mini"},
    {"gpt-4.1", "GPT-4.1"},
    {"gpt-4.1-mini", "GPT-4.1 Mini"},
    {"o3", "o3"},
    {"o4-mini", "o4-mini"},
}};
constexpr std::array<ModelRow, 3> kGeminiModels = {{
    {"gemini-2.5-pro", "Gemini 2.5 Pro"},
    {"gemini-2.5-flash", "Gemini 2.5 Flash"},
    {"gemini-2.0-flash", "Gemini 2.0 Flash"},
}};
constexpr std::array<ModelRow, 3> kMiniMaxModels = {{
    {"MiniMax-M2.7", "MiniMax M2.7"},
    {"MiniMax-M1", "MiniMax M1"},
    {"MiniMax-Text-01", "MiniMax Text-01"},
}};

std::span<const ModelRow> model_table(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::anthropic:
    case ProviderKind::anthropic_api: return kAnthropicModels;
    case ProviderKind::openai: return kOpenAiModels;
    case ProviderKind::gemini: return kGeminiModels;
    case ProviderKind::minimax: return kMiniMaxModels;
    // the subscription offers the newest three of the Anthropic table
    case ProviderKind::claude_max: return std::span<const ModelRow>(kAnthropicModels).first(3);
  }
  return {};
}

// A model's display name as any of the tables gives it: a provider lists
// its model by that name whichever kind's list it is in (Claude Max's model
// is in the Anthropic table only); an id no table has is its own name.
std::string model_display_name(std::string_view id) {
  for (std::span<const ModelRow> table :
       {std::span<const ModelRow>(kAnthropicModels), std::span<const ModelRow>(kOpenAiModels),
        std::span<const ModelRow>(kGeminiModels), std::span<const ModelRow>(kMiniMaxModels)})
    for (const ModelRow& row : table)
      if (row.id == id) return std::string(row.name);
  return std::string(id);
}

// The kind a request's "provider_type" text names; texts of no kind of
// ours (also "anthropic-api", which only the file makes) give Anthropic.
ProviderKind kind_named(std::string_view text) {
  if (text == "openai") return ProviderKind::openai;
  if (text == "gemini") return ProviderKind::gemini;
  if (text == "minimax") return ProviderKind::minimax;
  if (text == "claude-max" || text == "claude-cli") return ProviderKind::claude_max;
  return ProviderKind::anthropic;
}

// A member of the update, none when it is missing or null.
const json::Value* member(const Updates& config, const std::string& key) {
  auto it = config.find(key);
  if (it == config.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

// A text field: the update's string; a value of another type clears it.
void apply_text(const Updates& config, const std::string& key, std::string& field) {
  if (const auto* v = member(config, key)) field = v->is_string() ? v->as_string() : std::string();
}

}  // namespace

std::string_view provider_label(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::anthropic: return "Anthropic";
    case ProviderKind::openai: return "OpenAI";
    case ProviderKind::gemini: return "Google Gemini";
    case ProviderKind::minimax: return "MiniMax";
    case ProviderKind::claude_max: return "Claude Max";
    case ProviderKind::anthropic_api: return "Anthropic API";
  }
  return "";
}

WsResponse handle_get_providers(DaemonState& state) {
  protocol::ProviderListData data;
  {
    auto config = providers_of(state).write();
    if (auto bad = cc::sync_provider_config(*config)) return protocol::error_response(500, *bad, true);
    if (const auto& note = cc::provider_config_file().note()) return protocol::error_response(500, *note, true);
    for (const auto& [id, p] : config->providers) {
      protocol::ProviderInfo info;
      info.id = id;
      info.name = p.name;
      info.provider_type = std::string(provider_label(p.kind));
      info.enabled = p.kind == ProviderKind::anthropic_api || p.enabled;
      // an entry without a model answers with its engine's default: named,
      // as the turns that go out with it are
      std::string model = p.kind == ProviderKind::claude_max ? std::string(kClaudeMaxModel) : p.model;
      if (model.empty())
        if (auto engine = agents::provider_model(*config, id))
          model = engine->model.value_or(agent::executors::default_model(engine->type).value_or(""));
      info.model_names = std::vector<std::string>{model_display_name(model)};
      info.models.emplace_back(std::move(model));
      info.active = id == config->active_provider;
      // where a turn takes the key from: the entry's own first, else the
      // engine's variable in the daemon's environment (never the value)
      if (!p.api_key.empty()) {
        info.key_source = "file";
      } else {
        for (std::string_view variable : cc::key_variables(p.kind)) {
          const auto value = text::utf8_env(std::string(variable).c_str());
          if (!value || value->empty()) continue;
          info.key_source = "environment";
          info.key_variable = std::string(variable);
          break;
        }
      }
      data.providers.push_back(std::move(info));
    }
  }
  return WsResponse{{protocol::ResponseKind::ProviderList, std::move(data)}};
}

WsResponse handle_update_provider(DaemonState& state, const std::string& provider_id, const Updates& config) {
  auto shared = providers_of(state).write();
  if (auto bad = cc::sync_provider_config(*shared)) return protocol::error_response(500, *bad, true);
  // the change is made to a copy, taken in only once it is on disk
  cc::ProviderConfig next = *shared;
  auto* locked = &next;
  if (!config.empty()) {
    const auto stored = locked->providers.find(provider_id);
    const auto* type = member(config, "provider_type");
    ProviderKind kind = ProviderKind::anthropic;
    if (type != nullptr && type->is_string()) {
      kind = kind_named(type->as_string());
    } else if (stored != locked->providers.end()) {
      // an update that does not name the kind keeps the entry's own
      kind = stored->second.kind;
    }
    const bool same_kind = stored != locked->providers.end() && stored->second.kind == kind;
    const auto* name = member(config, "name");
    if ((name != nullptr && name->is_string()) || same_kind) {
      // The same kind keeps what the update does not name (toggling
      // `enabled` must not wipe the key); another kind starts afresh.
      cc::Provider entry;
      if (same_kind) {
        entry = stored->second;
      } else {
        entry.kind = kind;
        entry.enabled = true;
        if (kind == ProviderKind::minimax) entry.base_url = agent::executors::minimax_origin();
      }
      if (name != nullptr && name->is_string()) entry.name = name->as_string();
      if (const auto* v = member(config, "enabled")) entry.enabled = v->is_bool() ? v->as_bool() : true;
      apply_text(config, "api_key", entry.api_key);
      apply_text(config, "model", entry.model);
      if (kind == ProviderKind::minimax) {
        if (const auto* v = member(config, "base_url"); v != nullptr && v->is_string()) entry.base_url = v->as_string();
      }
      // the fields a kind does not carry stay empty
      if (kind == ProviderKind::claude_max) {
        entry.api_key.clear();
        entry.model.clear();
      }
      if (kind != ProviderKind::minimax) entry.base_url.clear();
      locked->providers.insert_or_assign(provider_id, std::move(entry));
    }
    if (const auto* active = member(config, "active"); active != nullptr && active->is_bool() && active->as_bool()) {
      locked->active_provider = provider_id;
    }
  }
  try {
    cc::save_provider_config(*locked);
  } catch (const std::exception& e) {
    const std::string message = fmt::format("Failed to save provider config: {}", e.what());
    lg().warn("{}", message);
    return protocol::error_response(500, message, true);
  }
  *shared = std::move(next);
  lg().info("Provider {} updated", provider_id);
  return protocol::ok_response(fmt::format("Provider {} updated", provider_id));
}

WsResponse handle_fetch_models(DaemonState& state, const std::string& provider_id) {
  protocol::ModelListData data;
  data.provider_id = provider_id;
  {
    auto config = providers_of(state).read();
    const auto it = config->providers.find(provider_id);
    if (it == config->providers.end()) {
      return protocol::error_response(404, fmt::format("Provider '{}' not found", provider_id), true);
    }
    const std::string owner(provider_label(it->second.kind));
    for (const auto& row : model_table(it->second.kind)) {
      data.models.push_back(protocol::ModelEntry{std::string(row.id), std::string(row.name), owner});
    }
  }
  lg().info("Fetched {} models for provider {}", data.models.size(), provider_id);
  return WsResponse{{protocol::ResponseKind::ModelList, std::move(data)}};
}

}  // namespace corvanta::daemon::handlers::config
