#pragma once
// The rows of the state database's settings table that clients may write
// with UpdateConfig. The table is shared: budgets, model overrides, meetings
// and chat folders keep rows there too, and a client must not overwrite
// them, so every key a client may set is listed here. A new tunable of the
// daemon that has no request of its own is added to kTunableSettingKeys.

#include <algorithm>
#include <array>
#include <string_view>

namespace corvanta::database {

// The front end's settings sections, stored as compact JSON and read back
// by GetConfig in this order.
inline constexpr std::array<std::string_view, 18> kConfigSectionKeys = {
    "global",   "appearance",  "autopilot",    "storage",        "notifications", "security",
    "webhooks", "agents",      "speech",       "cost_limits",    "edu",           "project",
    "advanced", "connections", "integrations", "build_settings", "concurrency",   "model_strategy"};

// The daemon's tunables: read as plain text by the parts that use them
// (git and gh time limits, the autopilot's and the sidekick's commit addresses, the chat turn's
// time limit, the attachment and message limits, the blueprint clone's and
// installer's time limits), never returned by GetConfig.
inline constexpr std::array<std::string_view, 9> kTunableSettingKeys = {"git_time_limit_secs",
                                                                        "gh_time_limit_secs",
                                                                        "autopilot_commit_email",
                                                                        "chat_turn_time_limit_secs",
                                                                        "chat_attachment_limit_bytes",
                                                                        "chat_message_limit_bytes",
                                                                        "blueprint_clone_time_limit_secs",
                                                                        "blueprint_install_time_limit_secs",
                                                                        "sidekick_commit_email"};

inline bool is_config_section_key(std::string_view key) {
  return std::find(kConfigSectionKeys.begin(), kConfigSectionKeys.end(), key) != kConfigSectionKeys.end();
}
inline bool is_tunable_setting_key(std::string_view key) {
  return std::find(kTunableSettingKeys.begin(), kTunableSettingKeys.end(), key) != kTunableSettingKeys.end();
}

}  // namespace corvanta::database
