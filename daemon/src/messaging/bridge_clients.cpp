// The Telegram and Discord clients of the notification bridges.

#include "messaging/bridge_clients.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "corvanta/http/client.h"
#include "corvanta/http/status.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/file.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::messaging {
namespace {

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  std::string text = value != nullptr && *value != '\0' ? value : fallback;
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::chrono::milliseconds limit_from_environment() {
  const char* value = std::getenv("CORVANTA_NOTIFICATION_TIMEOUT_SECS");
  if (value != nullptr && *value != '\0') {
    unsigned seconds = 0;
    const char* end = value + std::char_traits<char>::length(value);
    const auto [ptr, ec] = std::from_chars(value, end, seconds);
    if (ec == std::errc() && ptr == end && seconds > 0) return std::chrono::seconds(seconds);
  }
  return std::chrono::seconds(30);
}

http::Client client_of(const BridgeSettings& settings) {
  http::Settings s;
  s.timeouts.total = settings.limit;
  s.timeouts.connect = std::min(s.timeouts.connect, settings.limit);
  return http::Client(std::move(s));
}

bool success(long status) { return status >= 200 && status <= 299; }

}  // namespace

BridgeSettings BridgeSettings::telegram_from_environment() {
  return {setting("CORVANTA_TELEGRAM_API_URL", "https://api.telegram.org"), limit_from_environment()};
}

BridgeSettings BridgeSettings::discord_from_environment() {
  return {setting("CORVANTA_DISCORD_API_URL", "https://discord.com/api/v10"), limit_from_environment()};
}

bool valid_telegram_token(std::string_view token) {
  for (const char c : token) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string escape_markdown_v2(std::string_view text) {
  // Telegram refuses a MarkdownV2 text with a bare backslash, so it is
  // escaped like the reserved characters.
  constexpr std::string_view reserved = "_*[]()~`>#+-=|{}.!\\";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    if (reserved.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

TelegramBridge::TelegramBridge(const TelegramBridgeConfig& config, BridgeSettings settings)
    : token_(config.bot_token), chat_id_(config.chat_id), settings_(std::move(settings)) {}

std::string TelegramBridge::method_url(std::string_view method) const {
  return fmt::format("{}/bot{}/{}", settings_.base_url, token_, method);
}

BridgeOutcome TelegramBridge::test_connection() const {
  if (!valid_telegram_token(token_)) return std::string("Failed to connect to Telegram API");
  http::Response r;
  try {
    r = client_of(settings_).get(method_url("getMe")).send();
  } catch (const http::Error& e) {
    if (e.kind() == http::ErrorKind::too_large) return fmt::format("Telegram API answer refused: {}", e.what());
    return std::string("Failed to connect to Telegram API");
  }
  auto answer = json::read_document(r.body, [](const json::Value& v) {
    return json::fields::read_or_throw<TelegramResponse>(v, read_telegram_response);
  });
  if (!answer) return answer.error().to_string();
  if (!answer->ok) return fmt::format("Telegram getMe failed: {}", answer->description.value_or(""));
  log::logger("corvanta_daemon::telegram_bridge").info("Telegram bridge connection test passed");
  return std::nullopt;
}

BridgeOutcome TelegramBridge::send_message(std::string_view text) const {
  if (!valid_telegram_token(token_)) return std::string("Failed to send Telegram message");
  std::string body;
  json::Writer(body)
      .begin_object()
      .field("chat_id", chat_id_)
      .field("parse_mode", "MarkdownV2")
      .field("text", escape_markdown_v2(text))
      .end_object();
  http::Response r;
  try {
    r = client_of(settings_).post(method_url("sendMessage")).json(std::move(body)).send();
  } catch (const http::Error&) {
    return std::string("Failed to send Telegram message");
  }
  if (!success(r.status))
    return fmt::format("Telegram API returned {}: {}", http::status_text(r.status), text::cut_outside_text(r.body));
  log::logger("corvanta_daemon::telegram_bridge").debug("Telegram message sent to chat_id={}", chat_id_);
  return std::nullopt;
}

DiscordBridge::DiscordBridge(const DiscordBridgeConfig& config, BridgeSettings settings)
    : token_(config.bot_token), channel_id_(config.channel_id), settings_(std::move(settings)) {}

std::string DiscordBridge::channel_url() const {
  // one encoded segment: an id such as "../users/@me" names no other endpoint
  return fmt::format("{}/channels/{}", settings_.base_url, http::path_segment(channel_id_));
}

BridgeOutcome DiscordBridge::test_connection() const {
  http::Response r;
  try {
    r = client_of(settings_).get(channel_url()).header("Authorization", fmt::format("Bot {}", token_)).send();
  } catch (const http::Error&) {
    return std::string("Failed to connect to Discord API");
  }
  if (!success(r.status)) {
    return fmt::format("Discord channel check failed ({}): {}", http::status_text(r.status),
                       text::cut_outside_text(r.body));
  }
  log::logger("corvanta_daemon::discord_bridge").info("Discord bridge connection test passed");
  return std::nullopt;
}

BridgeOutcome DiscordBridge::send_message(std::string_view text) const {
  std::string body;
  json::Writer(body).begin_object().field("content", text).end_object();
  http::Response r;
  try {
    r = client_of(settings_)
            .post(channel_url() + "/messages")
            .header("Authorization", fmt::format("Bot {}", token_))
            .json(std::move(body))
            .send();
  } catch (const http::Error&) {
    return std::string("Failed to send Discord message");
  }
  if (!success(r.status))
    return fmt::format("Discord API returned {}: {}", http::status_text(r.status), text::cut_outside_text(r.body));
  log::logger("corvanta_daemon::discord_bridge").debug("Discord message sent to channel_id={}", channel_id_);
  return std::nullopt;
}

}  // namespace corvanta::daemon::messaging
