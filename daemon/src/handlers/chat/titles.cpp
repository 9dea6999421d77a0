// Session titles: the after-turn task and the RegenerateChatTitle handler.

#include "handlers/chat/titles.h"

#include <fmt/format.h>

#include <atomic>

#include "corvanta/agent/harness/title_fallback.h"
#include "corvanta/database/state_database.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/gateway/side_requests.h"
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
// Together with the next limit this bounds a regeneration request: at most 10 x 100 = 1000
// characters of message text, plus the sender names and the "..." marks.
constexpr std::size_t kTranscriptMessages = 10;
constexpr std::size_t kTranscriptChars = 100;

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so "é" (C3 A9) counts as
// one: C3 is counted and A9 is skipped.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// An answer that is no object, or whose title is missing or not a string, gives an empty string,
// and so does a title of whitespace alone; callers need only test for empty. The result owns its
// text, so the answer may be a temporary.
std::string title_of(const json::Value& answer) {
  const json::Value* title = answer.is_object() ? answer.find("title") : nullptr;
  if (title == nullptr || !title->is_string()) return {};
  return std::string(text::trim_unicode_whitespace(title->as_string()));
}

// Blocking; throws the gateway's error.
std::string ask_title_service(const DaemonState& state, json::Value body, bool kids) {
  // Thrown here so that a missing client reaches the regeneration handler as a service failure,
  // which it answers with 502.
  if (!state.gateway_client) throw gateway::GatewayError::not_authenticated();
  return title_of(
      state.gateway_client->post_json(kTitlePath, body, kids ? std::optional<std::string_view>("kids") : std::nullopt));
}

// The service's title for a first exchange, within the side-request limit;
// empty when it failed or gave none that fits.
boost::asio::awaitable<std::string> ask_title_after_turn(std::shared_ptr<const gateway::GatewayClient> client,
                                                         const std::string& user_message,
                                                         const std::string& reply_preview, bool kids) {
  try {
    // Thrown inside the try, so a missing client is logged and ends in an empty title like a
    // failed request.
    if (!client) throw gateway::GatewayError::not_authenticated();
    json::Value body(json::Object{{"user_message", json::Value(first_chars(user_message, kPreviewChars))},
                                  {"assistant_preview", json::Value(first_chars(reply_preview, kPreviewChars))}});
    // named, not written inline: g++ 12 mishandles temporaries of a
    // conditional expression inside a co_await expression
    std::optional<std::string> context;
    if (kids) context = "kids";
    std::string path(kTitlePath);
    const json::Value answer = co_await gateway::post_json_async(std::move(client), std::move(path), std::move(body),
                                                                 std::move(context), gateway::kSideRequestTimeout);
    std::string title = title_of(answer);
    // Counted in characters, not bytes: a title of exactly 100 is kept, one of 101 is discarded
    // whole rather than cut. Regenerated titles do not pass through this check.
    if (char_count(title) > kMaxTitleChars) title.clear();
    co_return title;
  } catch (const std::exception& e) {
    logger().warn("Gateway title generation failed, falling back: {}", e.what());
    co_return std::string();
  }
}

void announce_title(DaemonState& state, const std::string& session_id, const std::string& title) {
  if (state.event_bus)
    state.event_bus->publish(
        protocol::WsEvent{{protocol::EventKind::SessionTitleGenerated, protocol::SessionTitleData{session_id, title}}});
}

}  // namespace

// The result is a view into `text`, so the caller must keep that text alive. The cut falls just
// before character n+1, never inside a character: for "aéb" and n = 2 the loop stops at the byte
// of "b", index 3, and returns "aé". A text of n characters or fewer comes back whole.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return text.substr(0, i);
    ++seen;
  }
  return text;
}

namespace {

// Blocking: the title (the local one when empty) stored and announced.
void store_session_title(DaemonState& state, const std::string& session_id, const std::string& user_message,
                         std::string title) {
  if (title.empty()) title = utils::title_generator::fallback_title(user_message);
  // The local title can be empty too; then nothing is stored or announced.
  if (title.empty()) return;
  try {
    // A failed write is only logged: the title is still announced below, although the database
    // does not hold it.
    if (state.state_db) state.state_db->set_chat_session_title(session_id, title);
  } catch (const std::exception& e) {
    logger().warn("Failed to persist LLM title: {}", e.what());
  }
  announce_title(state, session_id, title);
  logger().info("LLM title generated for session {} ({} characters)", session_id, char_count(title));
}

}  // namespace

boost::asio::awaitable<void> generate_session_title(std::shared_ptr<DaemonState> state, std::string session_id,
                                                    std::string user_message, std::string reply_preview, bool kids) {
  // requests past the bound would only add to those waiting on a service
  // that does not answer
  static std::atomic<int> requests{0};
  // fetch_add returns the count before this call: with seven others inside, the eighth sees 7 and
  // asks, the ninth sees 8 and takes the local title.
  const bool ask = requests.fetch_add(1) < kMaxTitleRequests;
  // Gives the place back on every way out, an exception included. Calls past the bound were
  // counted too, so they must also be subtracted; a place stays taken until the title is stored,
  // not just until the service answers.
  struct Leave {
    ~Leave() { requests.fetch_sub(1); }
  } leave;
  std::string title;
  if (ask) {
    title = co_await ask_title_after_turn(state->gateway_client, user_message, reply_preview, kids);
  } else {
    logger().warn("Title service busy, using the local title for session {}", session_id);
  }
  // the store is SQLite: on the blocking pool, now that nothing waits on the network
  auto store = [state = std::move(state), session_id = std::move(session_id), user_message = std::move(user_message),
                title = std::move(title)]() mutable {
    // Runs on a pool thread, so the closure owns all it uses; it is mutable so that the title can
    // be moved out of it.
    store_session_title(*state, session_id, user_message, std::move(title));
  };
  co_await runtime::spawn_blocking(std::move(store));
}

WsResponse handle_regenerate_chat_title(DaemonState& state, const std::string& session_id, bool kids) {
  std::vector<database::ChatMessageRow> rows;
  try {
    // Thrown inside the try so that a closed database gives the same 500 as a failed read. Past
    // this block state_db is known to be set, which the title's store below relies on.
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
    // Each message becomes one "sender: text" entry. The cut is a prefix of the content, so
    // comparing byte sizes shows whether anything was left out: 100 characters stay unmarked, 101
    // end in "...".
    summary += fmt::format("{}: {}{}", rows[i].sender, cut, cut.size() < content.size() ? "..." : "");
  }
  std::string title;
  try {
    title = ask_title_service(
        state,
        json::Value(json::Object{{"user_message", json::Value("")}, {"summary", json::Value(std::move(summary))}}),
        kids);
  } catch (const std::exception& e) {
    logger().warn("Title regeneration failed: {}", e.what());
    return protocol::error_response(502, fmt::format("Title regeneration failed: {}", e.what()), true);
  }
  // No local title steps in here: the session keeps the title it had and the requester gets the
  // error.
  if (title.empty()) return protocol::error_response(502, "Title generation returned empty result", true);
  try {
    // If this write fails, the new title is still announced and returned; the failure shows only
    // in the log.
    state.state_db->set_chat_session_title(session_id, title);
  } catch (const std::exception& e) {
    logger().warn("Failed to persist regenerated title: {}", e.what());
  }
  announce_title(state, session_id, title);
  logger().info("Regenerated title for session {} ({} characters)", session_id, char_count(title));
  return WsResponse{{protocol::ResponseKind::SessionTitleRegenerated, protocol::SessionTitleData{session_id, title}}};
}

}  // namespace corvanta::daemon::handlers::chat
