#pragma once
// Session titles from the gateway's title service: after a session's first
// exchange (falling back to a local title when the service cannot help),
// and on request (RegenerateChatTitle, which reports failures instead).

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::chat {

// The title service's path on the gateway.
inline constexpr std::string_view kTitlePath = "/v1/title/generate";
// Titles longer than this (in characters) are not used after a turn.
inline constexpr std::size_t kMaxTitleChars = 100;

// The first n characters of a text (code points; invalid bytes count one each).
std::string_view first_chars(std::string_view text, std::size_t n);

// Title requests to the service waiting or running at once; a turn that
// ends beyond them takes the local title at once.
inline constexpr int kMaxTitleRequests = 8;

// After a turn: asks the service (on the runtime, within the gateway's
// short side-request limit, holding no thread while it waits) with the
// first 200 characters of the message and of the reply, "kids" as context
// for a kids turn; an empty, over-long or failed title, or one not asked for
// (past kMaxTitleRequests), is replaced by the local title of the message.
// Stores it and sends SessionTitleGenerated; does nothing when no title can
// be made.
boost::asio::awaitable<void> generate_session_title(std::shared_ptr<DaemonState> state, std::string session_id,
                                                    std::string user_message, std::string reply_preview, bool kids);

// RegenerateChatTitle (blocking): summarises the first ten messages and asks
// the service; SessionTitleRegenerated, or Error 500 (messages unreadable),
// 400 (no messages), 502 (service failed or gave an empty title).
protocol::WsResponse handle_regenerate_chat_title(DaemonState& state, const std::string& session_id, bool kids);

}  // namespace corvanta::daemon::handlers::chat
