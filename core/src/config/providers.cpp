#include "corvanta/config/providers.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "corvanta/files/files.h"
#include "corvanta/files/private.h"
#include "corvanta/files/user_file.h"
#include "corvanta/json/file.h"
#include "corvanta/json/kept_members.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"

namespace corvanta::config {
namespace fs = std::filesystem;

fs::path provider_config_path() {
  try {
    return files::global_dir() / "providers.json";
  } catch (const std::exception&) {
    throw Error("Could not find home directory");
  }
}

ProviderConfig default_provider_config() {
  ProviderConfig c;
  c.providers["claude-max"] = Provider{ProviderKind::claude_max, "claude-max", "", "", "", true};
  if (auto key = text::utf8_env("ANTHROPIC_API_KEY")) {
    c.providers["anthropic"] =
        Provider{ProviderKind::anthropic, "anthropic", *key, "", "claude-sonnet-4-20250514", true};
  }
  if (auto key = text::utf8_env("OPENAI_API_KEY")) {
    c.providers["openai"] = Provider{ProviderKind::openai, "openai", *key, "", "gpt-4o", true};
  }
  if (auto key = text::utf8_env("GOOGLE_API_KEY")) {
    c.providers["gemini"] = Provider{ProviderKind::gemini, "gemini", *key, "", "gemini-pro", true};
  }
  c.active_provider = "claude-max";
  return c;
}

std::string provider_config_to_json_text(const ProviderConfig& c) {
  std::string out;
  write_provider_config_object(out, c);
  // strings pass the writer as they are: what it wrote is checked at once
  if (!text::is_valid_utf8(out)) throw Error("provider text contains invalid UTF-8 characters");
  return json::pretty_text(out);
}

ProviderConfig provider_config_from_json_text(std::string_view text) {
  auto r = json::read_document(
      text, [](const json::Value& v) { return json::fields::read_or_throw(v, read_provider_config); });
  if (!r) throw Error(r.error().to_string());
  return std::move(r).value();
}

ProviderConfig load_provider_config() {
  const fs::path path = provider_config_path();
  std::optional<json::FileText> file;
  try {
    // API keys in plain text: a file found wider is made owner-only at once
    file = json::read_file_text(path, json::Access::owner_only);
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
  if (!file) {
    ProviderConfig fresh = default_provider_config();
    save_provider_config(fresh);
    return fresh;
  }
  if (file->tightened_from != 0) {
    // the start-up routine's line: the providers are read while it runs
    log::logger("corvanta_daemon::main")
        .warn("{} was readable by others (mode {:04o}); its mode is now 0600", path.string(), file->tightened_from);
  }
  return provider_config_from_json_text(file->text);
}

files::UserFile& provider_config_file() { return files::shared_user_file(provider_config_path(), "provider config"); }

std::optional<std::string> sync_provider_config(ProviderConfig& config) {
  return files::sync_user_file(
      provider_config_file(), config,
      [](std::string_view text) {
        try {
          return provider_config_from_json_text(text);
        } catch (const Error& e) {
          throw std::runtime_error(e.what());
        }
      },
      default_provider_config());
}

void save_provider_config(const ProviderConfig& config) {
  const fs::path path = provider_config_path();
  try {
    files::make_private_folder(path.parent_path());
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
  std::string text = provider_config_to_json_text(config);
  // what a person put in the file that the store does not know stays
  if (const auto& original = provider_config_file().text()) {
    try {
      text = json::keep_unknown_members(
          *original, provider_config_to_json_text(provider_config_from_json_text(*original)), text, true);
    } catch (const Error&) {
      // a version that did not read was never taken
    }
  }
  try {
    // API keys in plain text: owner only, also over a file that was wider
    provider_config_file().write(text);
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
}

}  // namespace corvanta::config
