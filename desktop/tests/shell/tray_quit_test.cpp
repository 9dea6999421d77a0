// The real corvanta-desktop's tray as a tray host sees it, over the session
// bus (the menu the indicator exports): the status line follows the
// launcher, and "Quit Corvanta" ends the program and the daemon that it
// started, where a daemon it found running serves on; a signal that asks
// the program to end does the same. The daemon is the real one, watched by
// its process id.
#include <gio/gio.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "chromium_page.h"
#include "corvanta/http/client.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"
#include "virtual_display.h"

namespace corvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::eventually;
using testkit::Program;

// The process ids whose parent is `parent` and whose name is `name`.
std::vector<int> children_named(int parent, const std::string& name) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = testkit::process_stat(std::stoi(pid));
    if (stat && stat->ppid == parent && stat->name == name) out.push_back(std::stoi(pid));
  }
  return out;
}

// Whether the process runs (a zombie has ended).
bool running(int pid) { return testkit::process_runs(pid); }

struct MenuItem {
  int id = 0;
  std::string label;
  bool enabled = true;
};

// The tray menu that the program exports on the bus, as a tray host reads it.
class TrayMenu {
 public:
  explicit TrayMenu(const std::string& bus_address) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(bus_address.c_str(),
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, &error);
    if (error) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
  }
  ~TrayMenu() {
    if (bus_) g_object_unref(bus_);
  }

  // The items, in menu order; empty while the program has not exported them.
  std::vector<MenuItem> items() {
    GVariant* reply = call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    std::vector<MenuItem> out;
    if (!reply) return out;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuItem item;
      g_variant_get_child(child, 0, "i", &item.id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) item.label = label;
      gboolean enabled = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &enabled)) item.enabled = enabled;
      out.push_back(item);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
  }
  std::string label_of(std::size_t position) {
    auto all = items();
    return position < all.size() ? all[position].label : std::string("(no item)");
  }
  // As a click on the item with this label.
  bool click(const std::string& label) {
    for (const auto& item : items()) {
      if (item.label != label) continue;
      GVariant* r = call("Event", g_variant_new("(isvu)", item.id, "clicked", g_variant_new_int32(0), 0u));
      if (r) g_variant_unref(r);
      return r != nullptr;
    }
    return false;
  }

 private:
  GVariant* call(const char* method, GVariant* args) {
    if (!bus_) return nullptr;
    GError* error = nullptr;
    GVariant* owner = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", "com.corvanta.app"), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!owner) {
      g_error_free(error);
      g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    const gchar* name = nullptr;
    g_variant_get(owner, "(&s)", &name);
    GVariant* r = g_dbus_connection_call_sync(bus_, name, "/org/ayatana/NotificationItem/com_corvanta_app/Menu",
                                              "com.canonical.dbusmenu", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, &error);
    g_variant_unref(owner);
    if (!r) g_error_free(error);
    return r;
  }
  GDBusConnection* bus_ = nullptr;
};

// Each way to end the program, with the daemon it started and with one it
// found running: the tray's "Quit Corvanta" (signal 0 below), and the
// signals a session or a terminal sends.
TEST(TrayQuit, StopsTheDaemonItStartedAndLeavesAReusedOneRunning) {
  for (const char* tool : {"Xvfb", "dbus-daemon"})
    if (!testing::on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  struct Case {
    int signal;  // 0: the tray's quit
    bool reuse;
  };
  for (const Case c : {Case{0, false}, Case{0, true}, Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGHUP, false},
                       Case{SIGTERM, true}}) {
    const bool reuse = c.reuse;
    SCOPED_TRACE(fmt::format(
        "{}, {}", c.signal == 0 ? std::string("the tray's quit") : fmt::format("SIG{}", sigabbrev_np(c.signal)),
        reuse ? "a daemon already running" : "the daemon the desktop starts"));
    testing::VirtualDisplay xvfb;
    ASSERT_TRUE(xvfb.x) << xvfb.server->output();
    Program bus("dbus-daemon", {"--session", "--nofork", "--print-address"});
    auto address = bus.wait_for_line("unix:", 10s);
    ASSERT_TRUE(address) << bus.output();
    testkit::TempDir home;
    const auto port = testkit::free_port_pair();
    std::map<std::string, std::string> env{
        {"DISPLAY", xvfb.name},
        {"DBUS_SESSION_BUS_ADDRESS", *address},
        {"HOME", home.path().string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"CORVANTA_DAEMON_PORT", std::to_string(port)},
        {"NO_COLOR", "1"},
    };
    std::optional<Program> own_daemon;
    if (reuse) {
      own_daemon.emplace(Program::daemon_path(), std::vector<std::string>{"--port", std::to_string(port)}, env);
      ASSERT_TRUE(own_daemon->wait_for_port(static_cast<std::uint16_t>(port + 1), 30s)) << own_daemon->output();
    }

    Program desktop(Program::desktop_path(), {}, env);
    // the page's start: the desktop's own daemon, or the one found
    ASSERT_TRUE(desktop.wait_for_line(reuse ? "Daemon already healthy on port" : "Daemon healthy on port", 60s))
        << desktop.output();
    const auto started = children_named(desktop.pid(), "corvanta-daemon");
    ASSERT_EQ(started.size(), reuse ? 0u : 1u) << desktop.output();
    const int daemon_pid = reuse ? own_daemon->pid() : started.front();

    if (c.signal == 0) {
      TrayMenu tray(*address);
      const std::string status = fmt::format("Daemon: Running on port {}{}", port, reuse ? " (shared)" : "");
      EXPECT_TRUE(eventually([&] { return tray.label_of(1) == status; }, 30s)) << tray.label_of(1);
      auto items = tray.items();
      ASSERT_EQ(items.size(), 5u);
      EXPECT_FALSE(items[1].enabled) << "the status line stays greyed out";
      ASSERT_TRUE(tray.click("Quit Corvanta"));
    } else {
      ASSERT_EQ(::kill(desktop.pid(), c.signal), 0);
    }
    auto exit = desktop.wait_exit(60s);
    ASSERT_TRUE(exit) << desktop.output();
    EXPECT_TRUE(exit->success()) << desktop.output();
    EXPECT_TRUE(desktop.wait_for_line(c.signal == 0 ? "Quit requested from tray" : "quitting", 1s)) << desktop.output();
    if (reuse) {
      EXPECT_TRUE(running(daemon_pid)) << "a daemon the desktop found running serves on";
      http::Client client;
      EXPECT_EQ(client.get(fmt::format("http://127.0.0.1:{}/health", port + 1)).timeout(5s).send().status, 200);
      EXPECT_EQ(own_daemon->stop().code, 0);
    } else {
      // ended before the desktop exited
      EXPECT_FALSE(running(daemon_pid)) << "the daemon the desktop started still runs";
      EXPECT_TRUE(desktop.wait_for_line("Stopping the daemon this desktop started", 1s)) << desktop.output();
      if (running(daemon_pid)) ::kill(-daemon_pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace corvanta::desktop::shell
