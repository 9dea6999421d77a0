// The real corvanta-desktop on a virtual display (Xvfb) with its own
// session bus: its window, the page and module from the asset table, the
// bridge reaching the launcher, a second start with a deep link, and the
// close request to the daemon.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/config.h"
#include "chromium_page.h"
#include "corvanta/process/command.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"
#include "virtual_display.h"

namespace corvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testkit::Program;

using testing::on_path;

using testing::eventually;
using testing::VirtualDisplay;

Window find_window(Display* d, Window w, const char* title, int width, int height) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = std::string(name) == title;
    XFree(name);
    XWindowAttributes a;
    // shown, not only made: the program makes its window before the daemon
    // answers, and an image of an unmapped window is an X error that ends us
    if (match && XGetWindowAttributes(d, w, &a) && a.width == width && a.height == height && a.map_state == IsViewable)
      return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, kids[i], title, width, height);
  if (kids) XFree(kids);
  return found;
}

unsigned long pixel(Display* d, Window w, int x, int y) {
  XImage* img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0xffffffff;
  unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
  XDestroyImage(img);
  return p;
}

TEST(ShellOnXvfb, WindowPageBridgeDeepLinkAndClose) {
  for (const char* tool : {"Xvfb", "dbus-daemon"})
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";

  VirtualDisplay xvfb;
  Display* x = xvfb.x;
  ASSERT_TRUE(x) << xvfb.server->output();
  const std::string display = xvfb.name;

  Program bus("dbus-daemon", {"--session", "--nofork", "--print-address"});
  auto address = bus.wait_for_line("unix:", 10s);
  ASSERT_TRUE(address) << bus.output();

  testkit::TempDir home;
  fs::create_directories(home / ".corvanta");
  std::ofstream(home / ".corvanta" / "daemon.token") << "tok-x\n";
  // stands in for a running daemon: the page's start reuses it, the close stops it
  testkit::HttpServer daemon;
  daemon.route("GET", "/health", testkit::HttpResponse::json(200, R"({"alive":true,"ready":true})"));
  daemon.route("POST", "/shutdown", testkit::HttpResponse::text(200, "Shutting down"));
  std::map<std::string, std::string> env{
      {"DISPLAY", display},
      {"DBUS_SESSION_BUS_ADDRESS", *address},
      {"HOME", home.path().string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"CORVANTA_DAEMON_PORT", std::to_string(daemon.port() - 1)},
      {"CORVANTA_LOG", "corvanta_desktop=debug"},
      {"NO_COLOR", "1"},
  };
  Program desktop(Program::desktop_path(), {}, env);

  // the page loaded from the table ran its module, which called
  // start_local_daemon through window.__corvanta
  ASSERT_TRUE(desktop.wait_for_line("Daemon already healthy on port", 30s)) << desktop.output();

  Window w = 0;
  ASSERT_TRUE(eventually([&] { return (w = find_window(x, DefaultRootWindow(x), "Corvanta", 1200, 800)) != 0; }))
      << "no 1200x800 window titled Corvanta";
  // the window's icon: the pixels drawn when the program was built
  {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(x, w, XInternAtom(x, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL, &type,
                                 &format, &count, &after, &data),
              Success);
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    ASSERT_EQ(count, 2u + 32 * 32) << "one 32x32 icon";
    EXPECT_EQ(longs[0], 32u);
    EXPECT_EQ(longs[1], 32u);
    const auto rgba = app::window_icon().rgba;
    int differing = 0;
    for (std::size_t i = 0; i < 32 * 32; ++i) {
      const unsigned long argb = (static_cast<unsigned long>(rgba[i * 4 + 3]) << 24) | (rgba[i * 4] << 16) |
                                 (rgba[i * 4 + 1] << 8) | rgba[i * 4 + 2];
      if ((longs[2 + i] & 0xffffffff) != argb) ++differing;
    }
    EXPECT_EQ(differing, 0);
    XFree(data);
  }
  // #0d0d0d from the page's own style and the stylesheet; the title bar's
  // #111 only once the module has drawn the frame
  EXPECT_TRUE(eventually([&] { return pixel(x, w, 600, 600) == 0x0d0d0d; })) << std::hex << pixel(x, w, 600, 600);
  EXPECT_TRUE(eventually([&] { return pixel(x, w, 1100, 5) == 0x111111; })) << std::hex << pixel(x, w, 1100, 5);

  Program second(Program::desktop_path(), {"corvanta://billing-cancel"}, env);
  auto ended = second.wait_exit(30s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success()) << second.output();
  EXPECT_TRUE(desktop.wait_for_line("event deep-link", 10s)) << desktop.output();

  Atom protocols = XInternAtom(x, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(x, "WM_DELETE_WINDOW", False);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = protocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(del);
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, w, False, NoEventMask, &ev);
  XFlush(x);
  auto exit = desktop.wait_exit(40s);
  ASSERT_TRUE(exit) << desktop.output();
  EXPECT_TRUE(desktop.wait_for_line("Daemon shutdown requested on window close", 1s));
  int posts = 0;
  for (const auto& r : daemon.requests()) {
    if (r.method != "POST") continue;
    ++posts;
    EXPECT_EQ(r.path, "/shutdown");
    EXPECT_EQ(r.header("authorization"), "Bearer tok-x");
  }
  EXPECT_EQ(posts, 1);
}

}  // namespace
}  // namespace corvanta::desktop::shell
