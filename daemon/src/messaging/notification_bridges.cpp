// Configure, test, list and remove the notification bridges.

#include "messaging/notification_bridges.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "corvanta/credentials/credential_store.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/messaging.h"
#include "corvanta/text/rfc3339.h"
#include "messaging/bridge_clients.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::messaging {
namespace {

using protocol::WsResponse;

constexpr const char* kTestText = "Corvanta test notification";

auto& lg() { return log::logger("corvanta_daemon::handlers::notification_bridges"); }

bool known_platform(const std::string& platform) { return platform == "telegram" || platform == "discord"; }

WsResponse configured(const std::string& platform, bool success) {
  return WsResponse{{protocol::ResponseKind::NotificationBridgeConfigured,
                     protocol::NotificationBridgeConfiguredData{platform, success}}};
}

WsResponse test_result(const std::string& platform, bool success, std::string message) {
  return WsResponse{{protocol::ResponseKind::NotificationBridgeTestResult,
                     protocol::NotificationBridgeTestResultData{platform, success, std::move(message)}}};
}

// The stored list: empty when there is no value or it is not a JSON array.
json::Array bridges_of(const std::optional<std::string>& stored) {
  if (!stored) return {};
  auto v = json::parse(*stored);
  if (!v.ok() || !v->is_array()) return {};
  return std::move(v->as_array());
}

// Read failures count as an empty list: test and list never fail.
json::Array load_bridges(DaemonState& state) {
  if (!state.state_db) return {};
  try {
    return bridges_of(state.state_db->get_setting(kBridgesSetting));
  } catch (const std::exception&) {
    return {};
  }
}

bool is_platform(const json::Value& element, const std::string& platform) {
  if (!element.is_object()) return false;
  const json::Value* p = element.find("platform");
  return p != nullptr && p->is_string() && p->as_string() == platform;
}

std::string compact(const json::Array& bridges) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const json::Value& b : bridges) w.any(b);
  w.end_array();
  return out;
}

credentials::Entry token_entry(credentials::CredentialStore& store, const std::string& platform) {
  return store.entry(kBridgeTokenService, platform);
}

// The configuration as it is stored: without its token.
json::Value stored_config(const std::string& platform, const json::Value& config) {
  json::Object out;
  if (config.is_object()) {
    for (const json::Member& m : config.as_object()) {
      if (m.name != "bot_token") out.push_back(m);
    }
  } else if (config.is_array() && config.as_array().size() >= 3) {
    const auto& values = config.as_array();
    out.push_back({platform == "telegram" ? "chat_id" : "channel_id", values[1]});
    out.push_back({"events", values[2]});
  }
  return json::Value(std::move(out));
}

template <class Config>
std::optional<Config> read_config(const json::Value& v,
                                  bool (*read)(const json::Value&, Config&, json::fields::Failure&), std::string& error) {
  Config out{};
  json::fields::Failure f;
  if (!read(v, out, f)) {
    error = std::move(f.text);
    return std::nullopt;
  }
  return out;
}

// What a stored list change ended with.
enum class Stored { yes, read_failed, write_failed };

// Reads, changes and writes the list in one transaction of the settings
// row, so that two changes at once never lose each other. `change` runs
// once the read succeeded and must not wait on anything: the settings are
// held while it runs.
Stored change_bridges(DaemonState& state, const std::function<void(json::Array&)>& change, std::string& error) {
  bool read = false;
  try {
    if (!state.state_db) throw std::runtime_error("state database not open");
    state.state_db->update_setting(kBridgesSetting, [&](const std::optional<std::string>& current) {
      read = true;
      json::Array bridges = bridges_of(current);
      change(bridges);
      return std::optional<std::string>(compact(bridges));
    });
    return Stored::yes;
  } catch (const std::exception& e) {
    error = e.what();
    return read ? Stored::write_failed : Stored::read_failed;
  }
}

// One platform's entry and where it stood in the list.
struct PlacedEntry {
  json::Value entry;
  std::size_t at = 0;
};

// The list's entries of the platform go; `entry` takes its place, at the
// end when its place is past the end.
void put_entry(json::Array& bridges, const std::string& platform, const std::optional<PlacedEntry>& entry) {
  std::erase_if(bridges, [&](const json::Value& b) { return is_platform(b, platform); });
  if (!entry) return;
  bridges.insert(bridges.begin() + static_cast<std::ptrdiff_t>(std::min(entry->at, bridges.size())), entry->entry);
}

}  // namespace

WsResponse handle_configure_notification_bridge(DaemonState& state, const std::string& platform,
                                                const json::Value& config) {
  if (!known_platform(platform)) {
    return protocol::error_response(400, fmt::format("Unknown notification platform: {}", platform), true);
  }
  std::string token;
  BridgeOutcome test;
  std::string error;
  if (platform == "telegram") {
    auto c = read_config<TelegramBridgeConfig>(config, read_telegram_bridge_config, error);
    if (!c) return protocol::error_response(400, fmt::format("Invalid Telegram config: {}", error), true);
    // the token goes into the method's path: nothing in it may reach another endpoint
    if (!valid_telegram_token(c->bot_token)) {
      return protocol::error_response(400, "Invalid Telegram config: invalid bot_token", true);
    }
    token = c->bot_token;
    test = TelegramBridge(*c, BridgeSettings::telegram_from_environment()).test_connection();
  } else {
    auto c = read_config<DiscordBridgeConfig>(config, read_discord_bridge_config, error);
    if (!c) return protocol::error_response(400, fmt::format("Invalid Discord config: {}", error), true);
    token = c->bot_token;
    test = DiscordBridge(*c, BridgeSettings::discord_from_environment()).test_connection();
  }
  if (test) {
    lg().error("Notification bridge connection test failed: {}", platform);
    credentials::wipe(token);
    return configured(platform, false);
  }

  json::Object entry;
  entry.push_back({"config", stored_config(platform, config)});
  entry.push_back({"configured_at", text::format_rfc3339(std::chrono::system_clock::now(),
                                                         {.offset = text::Rfc3339Style::Offset::plus_zero})});
  entry.push_back({"enabled", true});
  entry.push_back({"platform", platform});
  json::Value new_entry(std::move(entry));

  if (!state.credential_store) {
    lg().error("Notification bridge {} not configured: the credential store is not open", platform);
    credentials::wipe(token);
    return configured(platform, false);
  }
  // The list in its transaction, the token after the commit: the credential
  // store takes a lock of its own (between processes too), which nobody may
  // wait for while holding the settings. A token that cannot be written puts
  // the platform's earlier entry back, so that no entry stays without its
  // token; its earlier token was never touched.
  std::optional<PlacedEntry> previous_entry;
  const Stored stored = change_bridges(
      state,
      [&](json::Array& bridges) {
        for (std::size_t i = 0; i < bridges.size(); ++i) {
          if (is_platform(bridges[i], platform)) previous_entry = PlacedEntry{bridges[i], i};
        }
        put_entry(bridges, platform, PlacedEntry{new_entry, bridges.size()});
      },
      error);
  switch (stored) {
    case Stored::read_failed:
      credentials::wipe(token);
      return protocol::error_response(500, fmt::format("Failed to load notification bridges: {}", error), true);
    case Stored::write_failed:
      credentials::wipe(token);
      return protocol::error_response(500, fmt::format("Failed to persist notification bridges: {}", error), true);
    case Stored::yes: break;
  }
  try {
    auto& store = *state.credential_store;
    store.set_password(token_entry(store, platform), token);
  } catch (const std::exception& e) {
    credentials::wipe(token);
    lg().error("Failed to store the notification bridge token for {}: {}", platform, e.what());
    std::string undo_error;
    if (change_bridges(
            state, [&](json::Array& bridges) { put_entry(bridges, platform, previous_entry); }, undo_error) !=
        Stored::yes) {
      lg().warn("Failed to put back the notification bridge list: {}", undo_error);
    }
    return configured(platform, false);
  }
  credentials::wipe(token);
  lg().info("Notification bridge configured and persisted: {}", platform);
  return configured(platform, true);
}

WsResponse handle_test_notification_bridge(DaemonState& state, const std::string& platform) {
  const json::Array bridges = load_bridges(state);
  const json::Value* found = nullptr;
  for (const json::Value& b : bridges) {
    if (is_platform(b, platform)) {
      found = &b;
      break;
    }
  }
  if (found == nullptr) {
    return test_result(platform, false, fmt::format("{} bridge is not configured. Configure it first.", platform));
  }
  json::Value config = json::Object{};
  if (const json::Value* c = found->find("config")) config = *c;
  if (config.is_object() && config.find("bot_token") == nullptr && state.credential_store) {
    try {
      auto& store = *state.credential_store;
      if (auto token = store.get_password(token_entry(store, platform))) {
        config.as_object().push_back({"bot_token", std::move(*token)});
      }
    } catch (const std::exception&) {
      // no token added: the read below names the missing field
    }
  }
  std::string error;
  BridgeOutcome sent;
  if (platform == "discord") {
    auto c = read_config<DiscordBridgeConfig>(config, read_discord_bridge_config, error);
    if (!c) return test_result(platform, false, fmt::format("Invalid stored config: {}", error));
    sent = DiscordBridge(*c, BridgeSettings::discord_from_environment()).send_message(kTestText);
  } else if (platform == "telegram") {
    auto c = read_config<TelegramBridgeConfig>(config, read_telegram_bridge_config, error);
    if (!c) return test_result(platform, false, fmt::format("Invalid stored config: {}", error));
    if (!valid_telegram_token(c->bot_token)) {
      return test_result(platform, false, "Invalid stored config: invalid bot_token");
    }
    sent = TelegramBridge(*c, BridgeSettings::telegram_from_environment()).send_message(kTestText);
  } else {
    return test_result(platform, false, fmt::format("Unknown platform: {}", platform));
  }
  if (sent) return test_result(platform, false, fmt::format("Failed to send test: {}", *sent));
  return test_result(platform, true, "Test message sent successfully");
}

WsResponse handle_list_notification_bridges(DaemonState& state) {
  protocol::NotificationBridgeListData list;
  for (const json::Value& b : load_bridges(state)) {
    protocol::NotificationBridgeInfo info;
    info.platform = "unknown";
    if (b.is_object()) {
      if (const json::Value* p = b.find("platform"); p != nullptr && p->is_string()) info.platform = p->as_string();
      if (const json::Value* e = b.find("enabled"); e != nullptr && e->is_bool()) info.enabled = e->as_bool();
    }
    // no connection is kept between requests
    info.connected = info.enabled;
    list.bridges.push_back(std::move(info));
  }
  return WsResponse{{protocol::ResponseKind::NotificationBridgeList, std::move(list)}};
}

WsResponse handle_remove_notification_bridge(DaemonState& state, const std::string& platform) {
  if (!known_platform(platform)) {
    return protocol::error_response(400, fmt::format("Unknown notification platform: {}", platform), true);
  }
  std::string error;
  const Stored stored = change_bridges(
      state,
      [&](json::Array& bridges) {
        std::erase_if(bridges, [&](const json::Value& b) { return is_platform(b, platform); });
      },
      error);
  if (stored == Stored::read_failed) {
    return protocol::error_response(500, fmt::format("Failed to load notification bridges: {}", error), true);
  }
  // the bridge is still listed: its token stays
  if (stored == Stored::write_failed) {
    return protocol::error_response(500, fmt::format("Failed to persist notification bridges: {}", error), true);
  }
  if (state.credential_store) {
    try {
      auto& store = *state.credential_store;
      store.delete_credential(token_entry(store, platform));
    } catch (const std::exception&) {
      // a token that cannot be deleted does not keep the bridge listed
    }
  }
  lg().info("Notification bridge removed and persisted: {}", platform);
  return WsResponse{{protocol::ResponseKind::NotificationBridgeRemoved, protocol::NotificationPlatformData{platform}}};
}

}  // namespace corvanta::daemon::messaging
