#include <chrono>

#include "corvanta/config/provider.h"
#include "corvanta/config/provider_check.h"
#include "corvanta/process/command.h"
#include "corvanta/text/utf8.h"

namespace corvanta::config {

namespace {

// The limit of a subscription tool's check: CORVANTA_PROVIDER_CHECK_TIMEOUT_SECS
// when it is whole seconds above zero, else 10 s.
std::chrono::seconds check_time_limit() {
  const auto setting = text::env_whole_number("CORVANTA_PROVIDER_CHECK_TIMEOUT_SECS", 1, 24 * 3600);
  return std::chrono::seconds(setting.value.value_or(10));
}

}  // namespace

std::optional<Provider> get_active_provider(const ProviderConfig& config) {
  auto it = config.providers.find(config.active_provider);
  if (it == config.providers.end()) return std::nullopt;
  return it->second;
}

bool is_configured(const Provider& provider) {
  const bool enabled = provider.enabled;
  const std::string& api_key = provider.api_key;
  switch (provider.kind) {
    case ProviderKind::anthropic:
    case ProviderKind::openai:
    case ProviderKind::gemini:
    case ProviderKind::minimax: return enabled && !api_key.empty();
    case ProviderKind::anthropic_api: return !api_key.empty();
    case ProviderKind::claude_max: {
      if (!enabled) return false;
      // a subscription entry is usable when its tool runs; a tool that hangs
      // (waiting on a login prompt, say) must not hold the caller forever
      process::Command version{"claude", {"--version"}};
      version.time_limit = check_time_limit();
      try {
        return process::run(version).status.success();
      } catch (const process::Error&) {
        return false;
      }
    }
  }
  return false;
}

std::vector<std::string_view> key_variables(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::anthropic:
    case ProviderKind::anthropic_api: return {"ANTHROPIC_API_KEY"};
    case ProviderKind::openai: return {"OPENAI_API_KEY"};
    case ProviderKind::gemini: return {"GOOGLE_API_KEY", "GEMINI_API_KEY"};
    case ProviderKind::minimax: return {"MINIMAX_API_KEY"};
    case ProviderKind::claude_max: break;
  }
  return {};
}

}  // namespace corvanta::config
