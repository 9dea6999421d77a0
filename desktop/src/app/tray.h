#pragma once
// The tray icon's menu and what its items do.

#include <array>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/launcher.h"

namespace corvanta::desktop::app {

struct TrayItem {
  std::string_view id;
  std::string_view text;
  bool enabled;
};

// In menu order, no separators; the status line is greyed out.
inline constexpr std::array<TrayItem, 5> kTrayItems{{
    {"show", "Show Window", true},
    {"status", "Daemon: Checking...", false},
    {"settings", "Settings", true},
    {"about", "About Corvanta", true},
    {"quit", "Quit Corvanta", true},
}};
// The tray's tooltip (ayatana-appindicator shows it as the icon's title).
inline constexpr std::string_view kTrayTooltip = "Corvanta";

// The status line's text for the launcher's state: "Daemon: Checking...",
// "Daemon: Starting...", "Daemon: Running on port {}" (with " (shared)"
// for a daemon another process started), "Daemon: Failed to start",
// "Daemon: Stopped".
std::string tray_status_text(const LauncherState& state);

// The action of the item with this id: "show" brings window "main" forward;
// "settings" and "about" do that and send the front end "navigate" with
// "settings"; "quit" exits with 0. Any other id, and the first three without
// a window "main", do nothing. Never fails. (Quitting stops the daemon this
// program started once the application has ended: the shell's run does.)
void handle_tray_menu_event(AppHandle& app, std::string_view id);

}  // namespace corvanta::desktop::app
