// Session titles: the after-turn task and the RegenerateChatTitle handler.

#include "handlers/chat/titles.h"

#include <fmt/format.h>

#include <atomic>

#include "corvanta/agent/harness/title_fallback.h"
#include "corvanta/database/state_database.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::chat {
using protocol::WsResponse;

namespace {

spdlog::logger& logger() { return log::logger("corvanta_daemon::handlers::chat::titles"); }

constexpr std::size_t kPreviewChars = 200;
constexpr std::size_t kTranscriptMessages = 10;
constexpr std::size_t kTranscriptChars = 100;

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Blocking; throws the gateway's error.
std::string ask_title_service(const DaemonState& state, json::Value body, bool kids,
                              std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  if (!state.gateway_client) throw gateway::GatewayError::not_authenticated();
  const json::Value answer = state.gateway_client->post_json(
      kTitlePath, body, kids ? std::optional<std::string_view>("kids") : std::nullopt, limit);
  const json::Value* title = answer.is_object() ? answer.find("title") : nullptr;
  if (title == nullptr || !title->is_string()) return {};
  return std::string(text::trim_unicode_whitespace(title->as_string()));
}

void announce_title(DaemonState& state, const std::string& session_id, const std::string& title) {
  if (state.event_bus)
    state.event_bus->publish(protocol::WsEvent{{protocol::EventKind::SessionTitleGenerated,
                                                protocol::SessionTitleData{session_id, title}}});
}

}  // namespace

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return text.substr(0, i);
    ++seen;
  }
  return text;
}

void generate_session_title_blocking(DaemonState& state, const std::string& session_id,
                                     const std::string& user_message, const std::string& reply_preview, bool kids,
                                     bool ask_service) {
  std::string title;
  if (ask_service) {
    try {
      json::Value body(json::Object{{"user_message", json::Value(first_chars(user_message, kPreviewChars))},
                                    {"assistant_preview", json::Value(first_chars(reply_preview, kPreviewChars))}});
      title = ask_title_service(state, std::move(body), kids, gateway::kSideRequestTimeout);
      if (char_count(title) > kMaxTitleChars) title.clear();
    } catch (const std::exception& e) {
      logger().warn("Gateway title generation failed, falling back: {}", e.what());
      title.clear();
    }
  } else {
    logger().warn("Title service busy, using the local title for session {}", session_id);
  }
  if (title.empty()) title = utils::title_generator::fallback_title(user_message);
  if (title.empty()) return;
  try {
    if (state.state_db) state.state_db->set_chat_session_title(session_id, title);
  } catch (const std::exception& e) {
    logger().warn("Failed to persist LLM title: {}", e.what());
  }
  announce_title(state, session_id, title);
  logger().info("LLM title generated for session {}: {}", session_id, title);
}

boost::asio::awaitable<void> generate_session_title(std::shared_ptr<DaemonState> state, std::string session_id,
                                                    std::string user_message, std::string reply_preview, bool kids) {
  // requests past the bound would only queue behind a service that does not answer
  static std::atomic<int> requests{0};
  const bool ask = requests.fetch_add(1) < kMaxTitleRequests;
  struct Leave {
    ~Leave() { requests.fetch_sub(1); }
  } leave;
  auto job = [state = std::move(state), session_id = std::move(session_id), user_message = std::move(user_message),
              reply_preview = std::move(reply_preview), kids, ask] {
    generate_session_title_blocking(*state, session_id, user_message, reply_preview, kids, ask);
  };
  co_await runtime::spawn_blocking(ask ? gateway::side_request_pool() : runtime::blocking_pool(), std::move(job));
}

WsResponse handle_regenerate_chat_title(DaemonState& state, const std::string& session_id, bool kids) {
  std::vector<database::ChatMessageRow> rows;
  try {
    if (!state.state_db) throw std::runtime_error("the state database is not open");
    rows = state.state_db->list_chat_messages(session_id);
  } catch (const std::exception& e) {
    logger().warn("Failed to load messages for title regen: {}", e.what());
    return protocol::error_response(500, fmt::format("Failed to load chat messages: {}", e.what()), true);
  }
  if (rows.empty()) return protocol::error_response(400, "No messages in this session", false);
  std::string summary;
  for (std::size_t i = 0; i < rows.size() && i < kTranscriptMessages; ++i) {
    const std::string_view content = rows[i].content;
    const std::string_view cut = first_chars(content, kTranscriptChars);
    if (i > 0) summary += '\n';
    summary += fmt::format("{}: {}{}", rows[i].sender, cut, cut.size() < content.size() ? "..." : "");
  }
  std::string title;
  try {
    title = ask_title_service(
        state, json::Value(json::Object{{"user_message", json::Value("")}, {"summary", json::Value(std::move(summary))}}),
        kids);
  } catch (const std::exception& e) {
    logger().warn("Title regeneration failed: {}", e.what());
    return protocol::error_response(502, fmt::format("Title regeneration failed: {}", e.what()), true);
  }
  if (title.empty()) return protocol::error_response(502, "Title generation returned empty result", true);
  try {
    state.state_db->set_chat_session_title(session_id, title);
  } catch (const std::exception& e) {
    logger().warn("Failed to persist regenerated title: {}", e.what());
  }
  announce_title(state, session_id, title);
  logger().info("Regenerated title for session {}: {}", session_id, title);
  return WsResponse{{protocol::ResponseKind::SessionTitleRegenerated, protocol::SessionTitleData{session_id, title}}};
}

}  // namespace corvanta::daemon::handlers::chat
