/*
 * Turns the launcher's phase into the status line's text, and a clicked item's id into window
 * calls. The two functions share no state: one computes its text from the state passed in, the
 * other acts only through the AppHandle.
 */
#include "app/tray.h"

#include <fmt/format.h>

#include "corvanta/log/log.h"

namespace corvanta::desktop::app {

std::string tray_status_text(const LauncherState& state) {
  switch (state.phase) {
    // Index 1 has to stay the status row of kTrayItems; reordering that table would put another
    // item's text here.
    case DaemonPhase::checking: return std::string(kTrayItems[1].text);
    case DaemonPhase::starting: return "Daemon: Starting...";
    case DaemonPhase::started: return fmt::format("Daemon: Running on port {}", state.port);
    case DaemonPhase::reused: return fmt::format("Daemon: Running on port {} (shared)", state.port);
    case DaemonPhase::failed: return "Daemon: Failed to start";
    case DaemonPhase::stopped: return "Daemon: Stopped";
  }
  return std::string(kTrayItems[1].text);
}

void handle_tray_menu_event(AppHandle& app, std::string_view id) {
  if (id == "quit") {
    log::logger("corvanta_desktop::app").info("Quit requested from tray");
    app.exit(0);
    return;
  }
  const bool navigate = id == "settings" || id == "about";
  if (id != "show" && !navigate) return;
  if (!app.has_window(kMainWindow)) return;
  app.show_window(kMainWindow);
  app.focus_window(kMainWindow);
  // "about" has no page of its own: it opens the settings, as "settings" does
  if (navigate) app.emit("navigate", "\"settings\"");
}

}  // namespace corvanta::desktop::app
