#pragma once
// providers.json in ~/.corvanta: the model providers the user has set up and
// which one is active. The file holds API keys and is always mode 0600.

#include <filesystem>
#include <optional>
#include <string>
#include <map>
#include <string>
#include <string_view>

#include "corvanta/config/config.h"
#include "corvanta/config/provider.h"
#include "corvanta/config/provider_records.h"

namespace corvanta::files {
class UserFile;
}

namespace corvanta::config {

// ProviderConfig is declared in providers.schema.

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
// The keeper of providers.json (see files/user_file.h): a person may edit
// it while the daemon runs, so the daemon's copy is brought up to date with
// it before every list and every change.
files::UserFile& provider_config_file();

// Brings `config` (the caller holds its write lock) up to date with the file
// when it changed: the default when there is none. Returns the words to
// answer with when the file does not read: it is left as it is, and
// `config` as it was.
std::optional<std::string> sync_provider_config(ProviderConfig& config);

// Writes providers.json atomically with mode 0600.
void save_provider_config(const ProviderConfig& config);

}  // namespace corvanta::config
