// The tray indicator on a virtual display whose session bus has no tray
// host, as on a desktop without one: the indicator falls back to the window
// system's status icon, which finds the program's icon in the indicator's
// folder.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "app/config.h"
#include "app/version.h"
#include "chromium_page.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"
#include "shell/tray_indicator.h"
#include "virtual_display.h"

namespace corvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;

// The status icon GTK makes for an indicator that has fallen back.
bool status_icon_made() {
  GList* all = gtk_window_list_toplevels();
  bool found = false;
  for (GList* l = all; l; l = l->next) found = found || std::strcmp(G_OBJECT_TYPE_NAME(l->data), "GtkTrayIcon") == 0;
  g_list_free(all);
  return found;
}

// The file the icon theme gives for the icon `name`; empty when none.
std::string icon_file(GtkIconTheme* theme, const std::string& name) {
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name.c_str(), 32, GtkIconLookupFlags{});
  if (!info) return {};
  std::string file = gtk_icon_info_get_filename(info) ? gtk_icon_info_get_filename(info) : "";
  g_object_unref(info);
  return file;
}

TEST(TrayIndicator, WithoutATrayHostTheStatusIconFindsTheIconInTheIndicatorsFolder) {
  for (const char* tool : {"Xvfb", "dbus-daemon"})
    if (!testing::on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  testing::VirtualDisplay display;
  ASSERT_TRUE(display.x) << display.server->output();
  testkit::Program bus("dbus-daemon", {"--session", "--nofork", "--print-address"});
  auto address = bus.wait_for_line("unix:", 10s);
  ASSERT_TRUE(address) << bus.output();
  testkit::ScopedEnv on_display("DISPLAY", display.name);
  testkit::ScopedEnv on_bus("DBUS_SESSION_BUS_ADDRESS", *address);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  // the program's icon under the program's name, in a folder of the test's own
  testkit::TempDir folder;
  const std::string name(app::kIdentifier);
  const auto icon = app::window_icon();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                               icon.width * 4, nullptr, nullptr);
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, (folder / (name + ".png")).c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);

  GtkWidget* menu = gtk_menu_new();
  AppIndicator* indicator = new_tray_indicator(GTK_MENU(menu), folder.path().string());
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  const std::string file = (folder / (name + ".png")).string();
  // found by name from the start, before the fallback looks for the folder
  EXPECT_EQ(icon_file(theme, name), file);
  // the fallback runs on the main loop once the bus has no tray host to offer
  EXPECT_TRUE(testing::eventually([] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return status_icon_made();
  }));
  EXPECT_EQ(icon_file(theme, name), file);
  gchar** path = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(theme, &path, &n);
  EXPECT_EQ(std::count(path, path + n, folder.path().string()), 1) << "the folder is searched once";
  g_strfreev(path);
  g_object_unref(indicator);
}

}  // namespace
}  // namespace corvanta::desktop::shell
