#pragma once
// The notification bridges: at most one Telegram chat and one Discord
// channel, checked live before they are kept. The list lives in the state
// database's setting "notification_bridges" (compact JSON, no token); each
// platform's bot token in the credential store (service
// "com.corvanta.notification-bridges", account the platform).

#include <string>

#include "corvanta/json/value.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::messaging {

inline constexpr const char* kBridgesSetting = "notification_bridges";
inline constexpr const char* kBridgeTokenService = "com.corvanta.notification-bridges";

// NotificationBridgeConfigured, or Error 400 (platform, configuration) or
// 500 (the stored list cannot be read; nothing is written then).
protocol::WsResponse handle_configure_notification_bridge(DaemonState& state, const std::string& platform,
                                                          const json::Value& config);
// Always NotificationBridgeTestResult; the list is not changed.
protocol::WsResponse handle_test_notification_bridge(DaemonState& state, const std::string& platform);
// Always NotificationBridgeList.
protocol::WsResponse handle_list_notification_bridges(DaemonState& state);
// NotificationBridgeRemoved, or Error 400 (platform) or 500 (the stored
// list cannot be read).
protocol::WsResponse handle_remove_notification_bridge(DaemonState& state, const std::string& platform);

}  // namespace corvanta::daemon::messaging
