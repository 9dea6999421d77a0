// The front end's settings: the sections in the state database's settings
// table and the two legacy values of config.json.

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <mutex>
#include <optional>
#include <vector>

#include "corvanta/config/config.h"
#include "corvanta/database/settings_keys.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/projects.h"
#include "handlers/config/config.h"

namespace corvanta::daemon::handlers::config {
namespace cc = corvanta::config;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::config"); }

// config.json is loaded, changed and written whole: two updates that
// overlapped without this lock would each write back the other's old values.
std::mutex& legacy_file_lock() {
  static std::mutex m;
  return m;
}

bool is_legacy_key(std::string_view key) { return key == "api_url" || key == "color_scheme"; }

json::Value color_scheme_value(const cc::ColorScheme& c) {
  json::Object o;
  o.push_back(json::Member{"green_teal", json::Value(c.green_teal)});
  o.push_back(json::Member{"light_blue", json::Value(c.light_blue)});
  o.push_back(json::Member{"dark_bg", json::Value(c.dark_bg)});
  o.push_back(json::Member{"text_color", json::Value(c.text_color)});
  return json::Value(std::move(o));
}

// Applies the legacy keys of `updates` to config.json. Values that are no
// absolute URL or no colour scheme are ignored; a failure to read or write
// the file is returned (and logged).
std::optional<std::string> update_legacy_file(const Updates& updates) {
  std::lock_guard lock(legacy_file_lock());
  cc::Config legacy;
  try {
    legacy = cc::load_config();
  } catch (const std::exception& e) {
    const std::string message = fmt::format("Failed to load legacy config for update: {}", e.what());
    lg().warn("{}", message);
    // the file stays as it is; only a request that changes it has lost something
    if (updates.contains("api_url") || updates.contains("color_scheme")) return message;
    return std::nullopt;
  }
  if (auto it = updates.find("api_url"); it != updates.end() && it->second.is_string()) {
    try {
      legacy.api_url = cc::normalize_url(it->second.as_string());
    } catch (const cc::Error&) {
      // not an absolute URL: the file keeps its address
    }
  }
  if (auto it = updates.find("color_scheme"); it != updates.end()) {
    cc::ColorScheme scheme;
    json::fields::Failure failure;
    if (cc::read_color_scheme(it->second, scheme, failure)) legacy.color_scheme = std::move(scheme);
  }
  try {
    cc::save_config(legacy);
  } catch (const std::exception& e) {
    const std::string message = fmt::format("Failed to save legacy config: {}", e.what());
    lg().warn("{}", message);
    return message;
  }
  return std::nullopt;
}

}  // namespace

WsResponse handle_get_config(database::StateDatabase& db) {
  protocol::ConfigData data;
  try {
    std::lock_guard lock(legacy_file_lock());
    const cc::Config legacy = cc::load_config();
    data.config.insert_or_assign("api_url", json::Value(legacy.api_url));
    data.config.insert_or_assign("color_scheme", color_scheme_value(legacy.color_scheme));
  } catch (const std::exception&) {
    // an unreadable legacy file leaves its two values out; the sections still come
  }
  for (const std::string_view key : database::kConfigSectionKeys) {
    std::optional<std::string> text;
    try {
      text = db.get_setting(key);
    } catch (const std::exception& e) {
      lg().warn("Failed to load setting '{}': {}", key, e.what());
      continue;
    }
    if (!text) continue;
    // a row written by other means that holds no JSON is left out
    if (auto value = json::parse(*text)) data.config.insert_or_assign(std::string(key), std::move(value).value());
  }
  return WsResponse{{protocol::ResponseKind::Config, std::move(data)}};
}

WsResponse handle_update_config(database::StateDatabase& db, const Updates& updates) {
  std::vector<std::string> failures;
  if (auto failure = update_legacy_file(updates)) failures.push_back(std::move(*failure));

  for (const auto& [key, value] : updates) {
    if (is_legacy_key(key)) continue;
    const bool tunable = database::is_tunable_setting_key(key);
    if (!tunable && !database::is_config_section_key(key)) {
      // the table is shared: other parts' rows (budgets, model overrides,
      // meetings, chat folders) are not the client's to overwrite
      lg().warn("Ignoring unknown config key '{}'", key);
      continue;
    }
    // Sections are stored as compact JSON; a tunable is read as plain text
    // by its part, so a string goes in without its quotes.
    const std::string text = tunable && value.is_string() ? value.as_string() : json::to_string(value);
    try {
      db.set_setting(key, text);
    } catch (const std::exception& e) {
      std::string message = fmt::format("Failed to persist setting '{}': {}", key, e.what());
      lg().warn("{}", message);
      failures.push_back(std::move(message));
    }
  }
  lg().info("Config updated: {} keys persisted", updates.size());
  if (!failures.empty()) return protocol::error_response(500, failures.front(), true);
  return protocol::ok_response("Config updated");
}

}  // namespace corvanta::daemon::handlers::config
