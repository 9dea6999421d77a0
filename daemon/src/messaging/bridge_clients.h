#pragma once
// The clients of the two notification platforms: the Telegram Bot API
// (getMe, sendMessage) and the Discord REST API v10 (channel check, message
// post). Each is made for one request from a bridge's configuration.
//
// Base addresses are settings read at each request: CORVANTA_TELEGRAM_API_URL
// (https://api.telegram.org) and CORVANTA_DISCORD_API_URL
// (https://discord.com/api/v10). Every call ends after
// CORVANTA_NOTIFICATION_TIMEOUT_SECS seconds (30 by default).
//
// Failures are returned as a text that names no URL: a Telegram token
// travels in the request's path.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "messaging/bridge_records.h"

namespace corvanta::daemon::messaging {

struct BridgeSettings {
  std::string base_url;
  std::chrono::milliseconds limit{30'000};
  static BridgeSettings telegram_from_environment();
  static BridgeSettings discord_from_environment();
};

// The failure of a platform call, or none on success.
using BridgeOutcome = std::optional<std::string>;

// A Telegram token is letters, digits, ":", "_" and "-" only, so that it
// stays one path segment of the method's address.
bool valid_telegram_token(std::string_view token);

// `text` with a backslash before each character that MarkdownV2 reserves
// (the backslash itself included); other bytes copied as they are.
std::string escape_markdown_v2(std::string_view text);

class TelegramBridge {
 public:
  TelegramBridge(const TelegramBridgeConfig& config, BridgeSettings settings);
  // getMe: passes when the answer's "ok" is true, whatever its status.
  BridgeOutcome test_connection() const;
  // sendMessage in MarkdownV2 to the configured chat.
  BridgeOutcome send_message(std::string_view text) const;

 private:
  std::string method_url(std::string_view method) const;
  std::string token_;
  std::int64_t chat_id_;
  BridgeSettings settings_;
};

class DiscordBridge {
 public:
  DiscordBridge(const DiscordBridgeConfig& config, BridgeSettings settings);
  // GET of the channel: passes on a 2xx status.
  BridgeOutcome test_connection() const;
  // A message with `text` as its content, unescaped.
  BridgeOutcome send_message(std::string_view text) const;

 private:
  std::string channel_url() const;
  std::string token_;
  std::string channel_id_;
  BridgeSettings settings_;
};

}  // namespace corvanta::daemon::messaging
