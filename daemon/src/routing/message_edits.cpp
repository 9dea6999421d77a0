// Chat message edits: rewriting a user's message, deleting one message and
// cutting a session back to a message so that it can be sent again. Each
// answer echoes the message id exactly as the client sent it.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "corvanta/database/state_database.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/message_edits.h"
#include "corvanta/text/utf8.h"
#include "routing/handlers.h"
#include "state/chat_turns.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::routing {
using protocol::RequestKind;
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger(kLogTarget); }

// How long a resend waits for the session's running turns to stop.
constexpr const char* kResendStopWaitVariable = "CORVANTA_RESEND_STOP_WAIT_SECS";
constexpr std::chrono::seconds kResendStopWait{5};

// A signed 64-bit decimal: one optional sign, then ASCII digits only.
// from_chars alone would take no "+" and would stop at the first non-digit.
std::optional<std::int64_t> message_number(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // the "-" stays with the digits; a "+" is dropped
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

WsResponse invalid_id(const std::string& text) {
  return protocol::error_response(400, fmt::format("Invalid message ID: {}", text), true);
}

WsResponse no_database() { return protocol::error_response(500, "The state database is not available", true); }

std::chrono::milliseconds resend_stop_wait() {
  if (auto text = text::utf8_env(kResendStopWaitVariable)) {
    unsigned seconds = 0;
    const char* end = text->data() + text->size();
    auto [p, ec] = std::from_chars(text->data(), end, seconds);
    if (ec == std::errc{} && p == end) return std::chrono::seconds(seconds);
    lg().warn("Ignoring {}='{}': expected whole seconds", kResendStopWaitVariable, *text);
  }
  return kResendStopWait;
}

WsResponse edit_message(DaemonState& state, const protocol::EditMessageData& d) {
  const auto number = message_number(d.message_id);
  if (!number) return invalid_id(d.message_id);
  if (!state.state_db) return no_database();
  bool changed = false;
  try {
    changed = state.state_db->update_user_message_content(d.session_id, *number, d.new_content);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to edit message: {}", e.what()), true);
  }
  if (!changed) return protocol::error_response(400, "Only user messages can be edited, or message not found", true);
  return WsResponse{{ResponseKind::MessageEdited, protocol::SessionIdMessageIdData{d.session_id, d.message_id}}};
}

WsResponse delete_message(DaemonState& state, const protocol::SessionIdMessageIdData& d) {
  const auto number = message_number(d.message_id);
  if (!number) return invalid_id(d.message_id);
  if (!state.state_db) return no_database();
  bool deleted = false;
  try {
    deleted = state.state_db->delete_chat_message(d.session_id, *number);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to delete message: {}", e.what()), true);
  }
  if (!deleted) return protocol::error_response(404, "Message not found", true);
  return WsResponse{{ResponseKind::MessageDeleted, protocol::SessionIdMessageIdData{d.session_id, d.message_id}}};
}

// A turn still running for the session would store its reply after the
// cut, under a message that no longer exists: it is stopped first, and the
// cut waits until it has stored what it stores on stopping.
void stop_running_turns(DaemonState& state, const std::string& session_id) {
  if (!state.active_generations) return;
  const std::size_t stopped = state.active_generations->cancel(session_id);
  // a turn that has answered may still be storing what follows its answer
  if (stopped == 0 && state.active_generations->running(session_id) == 0) return;
  if (stopped > 0) lg().info("ResendFromMessage: stopping {} running turn(s) of session {}", stopped, session_id);
  if (!state.active_generations->wait_until_idle(session_id, resend_stop_wait()))
    lg().warn("ResendFromMessage: a turn of session {} is still running; truncating anyway", session_id);
}

WsResponse resend_from_message(DaemonState& state, const protocol::SessionIdMessageIdData& d) {
  const auto number = message_number(d.message_id);
  if (!number) return invalid_id(d.message_id);
  if (!state.state_db) return no_database();
  stop_running_turns(state, d.session_id);
  std::int64_t removed = 0;
  try {
    removed = state.state_db->truncate_chat_messages_from(d.session_id, *number);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to truncate messages: {}", e.what()), true);
  }
  lg().info("Truncated {} messages from session {} at message {}", removed, d.session_id, *number);
  return WsResponse{{ResponseKind::ResendStarted, protocol::SessionIdFromMessageIdData{d.session_id, d.message_id}}};
}

}  // namespace

WsResponse handle_message_edits(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::EditMessage:
      return with<RequestKind::EditMessage>(request, [&](const auto& d) { return edit_message(state, d); });
    case RequestKind::DeleteMessage:
      return with<RequestKind::DeleteMessage>(request, [&](const auto& d) { return delete_message(state, d); });
    case RequestKind::ResendFromMessage:
      return with<RequestKind::ResendFromMessage>(request, [&](const auto& d) { return resend_from_message(state, d); });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::routing
