#pragma once
// providers.json in ~/.corvanta: the model providers the user has set up and
// which one is active. The file holds API keys and is always mode 0600.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "corvanta/config/config.h"

namespace corvanta::config {

// The kinds, in the order of their "type" values.
enum class ProviderKind { anthropic, openai, gemini, minimax, claude_max, anthropic_api };

// "anthropic", "openai", "gemini", "minimax", "claude-max", "anthropic-api".
std::string_view type_name(ProviderKind kind);

// One provider. The fields a kind carries (in file order):
//   anthropic, openai, gemini: name, api_key, model, enabled
//   minimax:                   name, api_key, base_url, model, enabled
//   claude_max:                name, enabled
//   anthropic_api:             name, api_key, model
// Fields a kind does not carry stay empty and are not written.
struct Provider {
  ProviderKind kind = ProviderKind::claude_max;
  std::string name;
  std::string api_key;
  std::string base_url;
  std::string model;
  bool enabled = false;
  friend bool operator==(const Provider&, const Provider&) = default;
};

struct ProviderConfig {
  std::string active_provider;
  std::map<std::string, Provider> providers;
  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

// ~/.corvanta/providers.json; throws Error("Could not find home directory").
std::filesystem::path provider_config_path();

// "claude-max" always, plus "anthropic", "openai", "gemini" for each of
// ANTHROPIC_API_KEY, OPENAI_API_KEY, GOOGLE_API_KEY that is set (empty
// counts) and UTF-8; active "claude-max". Reads the environment each call.
ProviderConfig default_provider_config();

// File text and back; reading throws Error with the JSON reader's located
// message (`activeProvider` is accepted for `active_provider`).
std::string provider_config_to_json_text(const ProviderConfig& config);
ProviderConfig provider_config_from_json_text(std::string_view text);

// Reads providers.json; writes and returns the default when it does not exist.
ProviderConfig load_provider_config();
// Writes providers.json atomically with mode 0600.
void save_provider_config(const ProviderConfig& config);

}  // namespace corvanta::config
