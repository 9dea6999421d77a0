#pragma once
// Live AI sessions: a session token from the gateway, the session's
// settlement when it ends, and whether the user may start one. Each handler
// makes at most one gateway exchange, blocking its thread (the blocking pool)
// until it ends, and gives exactly one response; nothing is stored.

#include <cstdint>
#include <optional>
#include <string>

#include "corvanta/protocol/envelope.h"

namespace corvanta::gateway {
class GatewayClient;
}

namespace corvanta::daemon::gateway_requests {

// What the daemon fixes about live sessions.
inline constexpr std::uint32_t kLiveMinimumDeposit = 30;
inline constexpr std::uint32_t kLiveRatePerMinute = 6;
inline constexpr std::uint32_t kLiveMaxMinutes = 30;

// LiveTokenResult, or Error 403/402/401 (not recoverable), 502 for an empty
// session id or token, 500 (recoverable) otherwise. A non-empty clerk_jwt is
// the bearer token; else the client's own.
protocol::WsResponse handle_get_live_token(const corvanta::gateway::GatewayClient& client,
                                           const std::optional<std::string>& project_id, const std::string& persona,
                                           bool enable_vision, const std::optional<std::string>& clerk_jwt);
// LiveSessionEnded (also for a session the gateway already settled), or Error 500.
protocol::WsResponse handle_end_live_session(const corvanta::gateway::GatewayClient& client,
                                             const std::string& session_id, std::uint32_t duration_seconds);
// LiveBalanceResult, or Error 500.
protocol::WsResponse handle_check_live_balance(const corvanta::gateway::GatewayClient& client);

}  // namespace corvanta::daemon::gateway_requests
