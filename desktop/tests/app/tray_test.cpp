/*
 * Checks the tray menu's items, the status line made from a launcher state, and menu ids handled
 * against a FakeAppHandle whose recorded calls and events must both match.
 */
#include "app/tray.h"

#include <gtest/gtest.h>

#include "app/fake_app_handle.h"

namespace corvanta::desktop::app {
namespace {

using Events = std::vector<FakeAppHandle::Event>;
using Calls = std::vector<std::string>;

TEST(Tray, ItemsInMenuOrder) {
  std::vector<std::string_view> ids;
  for (const auto& item : kTrayItems) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"show", "status", "settings", "about", "quit"}));
  // The disabled status line starts with the text a default LauncherState gives.
  EXPECT_FALSE(kTrayItems[1].enabled);
  EXPECT_EQ(kTrayItems[1].text, "Daemon: Checking...");
}

TEST(Tray, StatusLineFromTheLauncherState) {
  // Stopped still carries port 5000, yet its text leaves the port out.
  const std::pair<LauncherState, std::string> cases[] = {
      {{}, "Daemon: Checking..."},
      {{DaemonPhase::starting, 0, std::nullopt}, "Daemon: Starting..."},
      {{DaemonPhase::started, 5000, 42}, "Daemon: Running on port 5000"},
      {{DaemonPhase::reused, 63210, std::nullopt}, "Daemon: Running on port 63210 (shared)"},
      {{DaemonPhase::failed, 0, std::nullopt}, "Daemon: Failed to start"},
      {{DaemonPhase::stopped, 5000, 42}, "Daemon: Stopped"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(tray_status_text(state), text);
}

TEST(Tray, ActionsByIdOnTheFakeHandle) {
  struct Case {
    const char* id;
    bool main_open;
    Calls calls;
    Events events;
  };
  // The payload is JSON text, hence the inner quotes.
  const Events navigate{{"navigate", "\"settings\""}};
  // Ids are case-sensitive, about lands on settings, and without a main window settings does
  // nothing while quit still exits.
  const Case cases[] = {
      {"show", true, {"show main", "focus main"}, {}},
      {"settings", true, {"show main", "focus main"}, navigate},
      {"about", true, {"show main", "focus main"}, navigate},
      {"settings", false, {}, {}},
      {"status", true, {}, {}},
      {"Show", true, {}, {}},
      {"quit", true, {"exit 0"}, {}},
      {"quit", false, {"exit 0"}, {}},
  };
  for (const auto& c : cases) {
    // A fresh handle per case keeps earlier calls out of the comparison.
    FakeAppHandle app;
    if (!c.main_open) app.remove_window(kMainWindow);
    handle_tray_menu_event(app, c.id);
    EXPECT_EQ(app.calls(), c.calls) << c.id;
    EXPECT_EQ(app.events(), c.events) << c.id;
  }
}

}  // namespace
}  // namespace corvanta::desktop::app
