// The real corvanta-desktop's start, watched frame by frame from its
// window's pixels on a virtual display: from the moment the window is
// mapped until its page has drawn the frame, every frame is dark. The
// window used to show GTK's grey (245,245,244) and then the web view's
// white before the page's first paint. With CORVANTA_WINDOW_SHOTS=<folder>
// the start's first frames are kept there as PNG files, to look at.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"
#include "chromium_page.h"
#include "virtual_display.h"

namespace corvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::on_path;
using testing::VirtualDisplay;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1200, kHeight = 800;
// the page's background (index.html's own style)
constexpr unsigned long kPageBackground = 0x0d0d0d;

// The mapped 1200x800 top-level window titled "Corvanta" below w, or 0.
Window mapped_main(Display* d, Window w) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = std::string_view(name) == "Corvanta";
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.width == kWidth && a.height == kHeight && a.map_state == IsViewable)
      return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = mapped_main(d, kids[i]);
  if (kids) XFree(kids);
  return found;
}

// One frame of the window: its pixels (0xRRGGBB), every one of them.
struct Frame {
  double at_ms = 0;  // since the window was seen mapped
  std::vector<unsigned long> pixels;
};

std::optional<Frame> grab(Display* d, Window w, double at_ms) {
  XImage* img = XGetImage(d, w, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  Frame f{at_ms, {}};
  f.pixels.reserve(static_cast<std::size_t>(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) f.pixels.push_back(XGetPixel(img, x, y) & 0xffffff);
  XDestroyImage(img);
  return f;
}

// The share of a frame's pixels that are light (the toolkit's grey, the
// view's white): the page's dark frame has light pixels only in its words.
double light_share(const Frame& f) {
  std::size_t light = 0;
  for (unsigned long p : f.pixels) {
    const unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
    light += (r * 299 + g * 587 + b * 114) / 1000 >= 128;
  }
  return static_cast<double>(light) / static_cast<double>(f.pixels.size());
}

double background_share(const Frame& f) {
  return static_cast<double>(std::count(f.pixels.begin(), f.pixels.end(), kPageBackground)) /
         static_cast<double>(f.pixels.size());
}

// The title bar (the window's top 44 rows) drawn: the page's frame is on the screen.
bool frame_drawn(const Frame& f) {
  for (int y = 0; y < 44; ++y)
    for (int x = 0; x < kWidth; ++x)
      if (f.pixels[static_cast<std::size_t>(y) * kWidth + x] != kPageBackground) return true;
  return false;
}

void save_png(const Frame& f, const fs::path& file) {
  std::vector<guchar> rgb;
  rgb.reserve(f.pixels.size() * 3);
  for (unsigned long p : f.pixels) {
    rgb.push_back(static_cast<guchar>((p >> 16) & 0xff));
    rgb.push_back(static_cast<guchar>((p >> 8) & 0xff));
    rgb.push_back(static_cast<guchar>(p & 0xff));
  }
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, kWidth, kHeight, kWidth * 3, nullptr, nullptr);
  gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
}

TEST(DarkStartWindow, EveryFrameFromTheWindowMappedToThePageDrawnIsDark) {
  for (const char* tool : {"Xvfb", "dbus-daemon"})
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  VirtualDisplay xvfb;
  Display* x = xvfb.x;
  ASSERT_TRUE(x) << xvfb.server->output();
  // a window of the program may go while its tree is walked
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  testkit::Program bus("dbus-daemon", {"--session", "--nofork", "--print-address"});
  const auto address = bus.wait_for_line("unix:", 10s);
  ASSERT_TRUE(address) << bus.output();
  std::optional<fs::path> shots;
  if (const char* d = std::getenv("CORVANTA_WINDOW_SHOTS")) shots = fs::path(d);

  testkit::TempDir home;
  fs::create_directories(home / ".corvanta");
  std::ofstream(home / ".corvanta" / "daemon.token") << "tok-dark\n";
  testkit::HttpServer daemon;
  daemon.route("GET", "/health", testkit::HttpResponse::json(200, R"({"alive":true,"ready":true})"));
  daemon.route("POST", "/shutdown", testkit::HttpResponse::text(200, "Shutting down"));
  const std::map<std::string, std::string> env{
      {"DISPLAY", xvfb.name},
      {"DBUS_SESSION_BUS_ADDRESS", *address},
      {"HOME", home.path().string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "share").string()},
      {"CORVANTA_DAEMON_PORT", std::to_string(daemon.port() - 1)},
      {"NO_COLOR", "1"},
  };
  // three starts: the first with WebKit's data and cache folders new, the
  // later ones with them as the first left them
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(fmt::format("start {}", start));
    // the screen beneath the window white: a window that shows what is
    // beneath it before it draws is caught as light too
    XSetWindowBackground(x, DefaultRootWindow(x), WhitePixel(x, DefaultScreen(x)));
    XClearWindow(x, DefaultRootWindow(x));
    XSync(x, False);
    testkit::Program desktop(testkit::Program::desktop_path(), {}, env);
    Window w = 0;
    ASSERT_TRUE(testing::eventually([&] { return (w = mapped_main(x, DefaultRootWindow(x))) != 0; }, 60s))
        << desktop.output();
    // every frame the window shows, read as fast as the X server gives
    // them, until the page's frame has been on the screen for a moment; each
    // new one judged as it comes, the first few kept to look at
    std::vector<Frame> first_frames;
    std::optional<Frame> last;
    int frames = 0;
    const auto mapped = Clock::now();
    std::optional<Clock::time_point> drawn;
    while (Clock::now() - mapped < 60s && (!drawn || Clock::now() - *drawn < 300ms)) {
      auto f = grab(x, w, std::chrono::duration<double, std::milli>(Clock::now() - mapped).count());
      if (!f || (last && f->pixels == last->pixels)) continue;
      if (!drawn && frame_drawn(*f)) drawn = Clock::now();
      if (++frames == 1) {
        // the first frame is the page's background, from edge to edge
        EXPECT_GE(background_share(*f), 0.999)
            << "the first frame at " << f->at_ms << " ms: " << std::hex << f->pixels[600 * kWidth];
      }
      EXPECT_LT(light_share(*f), 0.05) << "a light frame at " << f->at_ms << " ms, frame " << frames;
      if (first_frames.size() < 6) first_frames.push_back(*f);
      last = std::move(f);
    }
    ASSERT_TRUE(drawn) << "the page never drew its frame: " << desktop.output();
    if (shots) {
      fs::create_directories(*shots);
      for (std::size_t i = 0; i < first_frames.size(); ++i)
        save_png(first_frames[i],
                 *shots / fmt::format("start-{}-frame-{}-at-{:.0f}ms.png", start, i + 1, first_frames[i].at_ms));
    }
    desktop.kill();
    ASSERT_TRUE(testing::eventually([&] { return mapped_main(x, DefaultRootWindow(x)) == 0; }, 10s));
  }
}

}  // namespace
}  // namespace corvanta::desktop::shell
