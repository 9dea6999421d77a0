// The ChatError record of a failed turn, and the helpers every chat file shares.

#include <cctype>

#include <fmt/format.h>

#include "corvanta/text/rfc3339.h"
#include "events/event_bus.h"
#include "handlers/chat/chat.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::chat {

using protocol::ChatErrorCategory;
using protocol::RecoveryAction;

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (contains(text, p)) return true;
  }
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A server error of the provider: an API error with a 5xx status, as the
// API engines word it ("Anthropic API error (500 Internal Server Error)"),
// or the body of one. Lower-case text.
bool names_server_error(std::string_view t) {
  for (std::size_t at = t.find("error ("); at != std::string_view::npos; at = t.find("error (", at + 1)) {
    const std::string_view code = t.substr(at + 7, 4);
    if (code.size() == 4 && code[0] == '5' && std::isdigit(static_cast<unsigned char>(code[1])) &&
        std::isdigit(static_cast<unsigned char>(code[2])) && (code[3] == ' ' || code[3] == ')'))
      return true;
  }
  return contains_any(t, {"internal server error", "bad gateway", "gateway timeout", "\"api_error\""});
}

RecoveryAction retry(std::uint32_t secs) { return {RecoveryAction::Kind::Retry, secs}; }
RecoveryAction resend() { return {RecoveryAction::Kind::Resend, 0}; }

}  // namespace

protocol::ChatError classify_chat_error(const std::string& session_id, const std::string& error) {
  protocol::ChatError e;
  e.session_id = session_id;
  e.message = error;
  // the exact word first: the run's own cancellation text, whatever else it names
  if (contains(error, "cancelled") || contains(error, "Cancelled")) {
    e.category = ChatErrorCategory::Cancelled;
    e.recovery_actions = {resend()};
    return e;
  }
  const std::string t = ascii_lower(error);
  // a model tool that is not installed: nothing to resend, nothing on the
  // network to wait for; a retry helps once it is installed
  if (contains(t, "cli not found") || (contains(t, "claude") && contains(t, "command not found"))) {
    e.category = ChatErrorCategory::CliMissing;
    e.recovery_actions = {};
    return e;
  }
  if (contains_any(t, {"401", "403", "unauthorized", "invalid api key", "authentication", "token expired"})) {
    e.category = ChatErrorCategory::Auth;
    e.recovery_actions = {{RecoveryAction::Kind::ReAuthenticate, 0}};
  } else if (contains_any(t, {"429", "rate limit", "too many requests"})) {
    e.category = ChatErrorCategory::RateLimit;
    e.recovery_actions = {retry(1), resend()};
  } else if ((contains(t, "context") && contains_any(t, {"length", "overflow", "too long", "token"})) ||
             contains_any(t, {"maximum context", "context window"})) {
    e.category = ChatErrorCategory::ContextOverflow;
    e.recovery_actions = {{RecoveryAction::Kind::CompactHistory, 0}};
  } else if (names_server_error(t)) {
    // before the tool words: a provider's error body may name its tools
    e.category = ChatErrorCategory::ProviderDown;
    e.recovery_actions = {retry(30)};
  } else if (contains_any(t, {"tool", "mcp", "file not found", "function call", "tool_use"})) {
    e.category = ChatErrorCategory::ToolFailure;
    e.recovery_actions = {retry(1), resend()};
  } else if (contains_any(t, {"503", "502", "overloaded", "service unavailable", "circuit breaker"})) {
    e.category = ChatErrorCategory::ProviderDown;
    e.recovery_actions = {retry(30)};
  } else {
    e.category = ChatErrorCategory::Network;
    e.recovery_actions = {retry(1), resend()};
  }
  return e;
}

std::string provider_display_name(agent::executors::ExecutorType type) {
  return std::string(agent::executors::text_form(type));
}

void publish(DaemonState& state, protocol::WsEvent event) {
  if (state.event_bus) state.event_bus->publish(std::move(event));
}

ChatHooks& hooks() {
  static ChatHooks instance;
  return instance;
}

}  // namespace corvanta::daemon::handlers::chat
