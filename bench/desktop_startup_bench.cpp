// The desktop program's start-up, the real corvanta-desktop on a virtual
// display (Xvfb) with a session bus of its own: from the moment it is
// started to its window shown (mapped), to its first paint (the page's
// #0d0d0d seen on the screen), to its first rendered screen (the
// application's frame drawn: pixels of the window's rows that are neither
// the page's background nor what the screen showed before) and to the
// first command it answers (the page's start_local_daemon, which
// reuses a stand-in daemon: the time stamp of "command start_local_daemon:
// ok" in its log). The baseline, run in the same process, is a start that ends at the
// display check (loading the program and its libraries, crash report,
// logging and the context thread): the ratios tell what the window, the
// web view and the page add. Counters: p50 of each in ms and the ratios.
// DESKTOP_BENCH_RUNS (default 10) starts of each kind, alternating.
//
// BM_DesktopStartToUsableScreen: the same program with the real
// corvanta-daemon beside it, from its start to a usable screen: the
// screen the page shows once signed in (its area below the "Signing in…"
// line drawn), on a first start (an empty HOME: the page opens Settings)
// and on later starts (the same HOME, the daemon of the start before
// ended with it, so that each start brings up its own). The baseline is
// the start that ends at the display check, as above. Counters: p50 and
// worst of each in ms, and the ratios. DESKTOP_BENCH_SHOTS=<folder> keeps
// the screen at that moment as PPM files there.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/process/command.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/text/rfc3339.h"

namespace {

namespace fs = std::filesystem;
namespace testkit = corvanta::testkit;
namespace process = corvanta::process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool on_path(const std::string& name) {
  try {
    return process::run(process::Command{"which", {name}}).status.success();
  } catch (const process::Error&) {
    return false;
  }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The time stamp that starts a log line ("2026-03-01T14:05:09.250123Z ...").
std::optional<std::chrono::system_clock::time_point> logged_at(const std::string& line) {
  const auto t = corvanta::text::parse_rfc3339(std::string_view(line).substr(0, line.find(' ')));
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
}

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

unsigned long root_pixel(Display* d, int x, int y) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0xffffffff;
  unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
  XDestroyImage(img);
  return p;
}

// Whether a top-level window titled `title` is mapped below w.
bool shown(Display* d, Window w, const char* title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = std::string(name) == title;
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return true;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return false;
  bool found = false;
  for (unsigned i = 0; i < n && !found; ++i) found = shown(d, kids[i], title);
  if (kids) XFree(kids);
  return found;
}

// Rows of the screen across the centred 1200x800 window: its top, middle
// and bottom, where any frame of the application draws something.
std::vector<unsigned long> window_rows(Display* d) {
  std::vector<unsigned long> out;
  for (int y : {105, 300, 500, 700, 895}) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), 200, y, 1200, 1, AllPlanes, ZPixmap);
    for (int x = 0; x < 1200; ++x) out.push_back(img ? XGetPixel(img, x, 0) & 0xffffff : 0xffffffff);
    if (img) XDestroyImage(img);
  }
  return out;
}

// Whether the rows show something other than the page's background and
// the screen before the start.
bool rendered(const std::vector<unsigned long>& now, const std::vector<unsigned long>& before) {
  for (std::size_t i = 0; i < now.size(); ++i)
    if (now[i] != 0x0d0d0d && now[i] != before[i]) return true;
  return false;
}

// Polls until cond holds (a pixel has no event to wait on); false after limit.
template <class F>
bool poll(F&& cond, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void BM_DesktopStart(benchmark::State& state) {
  for (const char* tool : {"Xvfb", "dbus-daemon"})
    if (!on_path(tool)) {
      state.SkipWithError((std::string(tool) + " is not installed (scripts/setup installs it)").c_str());
      return;
    }
  const fs::path desktop = testkit::Program::desktop_path();
  int runs = 10;
  if (const char* r = std::getenv("DESKTOP_BENCH_RUNS")) runs = std::max(1, std::atoi(r));

  int n = 120;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) ++n;
  const std::string display = ":" + std::to_string(n);
  testkit::Program xvfb("Xvfb", {display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
  Display* x = nullptr;
  if (!poll([&] { return (x = XOpenDisplay(display.c_str())) != nullptr; }, 20s)) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  // a window of the start before may go while its tree is walked: the
  // error that asks about it is expected, not the end of the benchmark
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  testkit::Program bus("dbus-daemon", {"--session", "--nofork", "--print-address"});
  auto address = bus.wait_for_line("unix:", 10s);
  if (!address) {
    state.SkipWithError("dbus-daemon did not start");
    return;
  }
  testkit::HttpServer daemon;
  daemon.route("GET", "/health", testkit::HttpResponse::json(200, R"({"alive":true,"ready":true})"));
  daemon.route("POST", "/shutdown", testkit::HttpResponse::text(200, "Shutting down"));
  testkit::TempDir home;
  fs::create_directories(home / ".corvanta");
  std::ofstream(home / ".corvanta" / "daemon.token") << "tok-bench\n";
  std::map<std::string, std::string> env{
      {"DISPLAY", display},
      {"DBUS_SESSION_BUS_ADDRESS", *address},
      {"HOME", home.path().string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"CORVANTA_DAEMON_PORT", std::to_string(daemon.port() - 1)},
      {"CORVANTA_LOG", "corvanta_desktop=debug"},
      {"NO_COLOR", "1"},
  };
  auto no_display = env;
  no_display["DISPLAY"] = ":" + std::to_string(n + 1000);
  no_display["GDK_BACKEND"] = "x11";
  no_display["WAYLAND_DISPLAY"] = "";

  // the middle of the centred window, below the page's header
  const int px = 800, py = 700;
  std::vector<double> baseline, window, paint, screen, command;
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i) {
      {
        const auto t0 = Clock::now();
        testkit::Program p(desktop, {}, no_display);
        if (!p.wait_exit(30s)) {
          state.SkipWithError("the start without a display did not end");
          return;
        }
        baseline.push_back(ms(Clock::now() - t0));
      }
      if (root_pixel(x, px, py) == 0x0d0d0d) {
        state.SkipWithError("the screen shows a page before the program started");
        return;
      }
      // the command's answer is read off its log line's own time stamp: the
      // page may answer it before it shows its first paint
      const auto before = window_rows(x);
      const auto t0_wall = std::chrono::system_clock::now();
      const auto t0 = Clock::now();
      testkit::Program p(desktop, {}, env);
      if (!poll([&] { return shown(x, DefaultRootWindow(x), "Corvanta"); }, 60s)) {
        state.SkipWithError(("no window: " + p.output()).c_str());
        return;
      }
      window.push_back(ms(Clock::now() - t0));
      if (!poll([&] { return root_pixel(x, px, py) == 0x0d0d0d; }, 60s)) {
        state.SkipWithError(("no first paint: " + p.output()).c_str());
        return;
      }
      paint.push_back(ms(Clock::now() - t0));
      if (!poll([&] { return rendered(window_rows(x), before); }, 60s)) {
        state.SkipWithError(("no rendered screen: " + p.output()).c_str());
        return;
      }
      screen.push_back(ms(Clock::now() - t0));
      auto answered = p.wait_for_line("command start_local_daemon: ok", 60s);
      auto at = answered ? logged_at(*answered) : std::nullopt;
      if (!at) {
        state.SkipWithError(("no answered command: " + p.output()).c_str());
        return;
      }
      command.push_back(ms(*at - t0_wall));
      p.kill();
      // the next start must paint a screen of its own
      poll([&] { return root_pixel(x, px, py) != 0x0d0d0d; }, 10s);
    }
  }
  state.counters["baseline_p50_ms"] = p50(baseline);
  state.counters["window_shown_p50_ms"] = p50(window);
  state.counters["first_paint_p50_ms"] = p50(paint);
  state.counters["first_screen_p50_ms"] = p50(screen);
  std::vector<double> shown_to_screen;
  for (std::size_t i = 0; i < screen.size(); ++i) shown_to_screen.push_back(screen[i] - window[i]);
  state.counters["shown_to_screen_p50_ms"] = p50(shown_to_screen);
  state.counters["first_command_p50_ms"] = p50(command);
  state.counters["paint_over_baseline"] = p50(paint) / p50(baseline);
  state.counters["command_over_baseline"] = p50(command) / p50(baseline);
  XCloseDisplay(x);
}
BENCHMARK(BM_DesktopStart)->Iterations(1)->Unit(benchmark::kMillisecond);

// The process ids whose parent is `parent` and whose name is `name`.
std::vector<int> children_named(int parent, const std::string& name) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) out.push_back(std::stoi(pid));
  }
  return out;
}

// Rows of the screen area of the centred window (right of the 264-pixel
// sidebar, below the 44-pixel title bar) that the "Signing in…" line does
// not reach and every signed-in screen draws on.
std::vector<unsigned long> screen_rows(Display* d) {
  std::vector<unsigned long> out;
  for (int y : {150, 190, 230, 270}) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), 200 + 300, 100 + y, 850, 1, AllPlanes, ZPixmap);
    for (int x = 0; x < 850; ++x) out.push_back(img ? XGetPixel(img, x, 0) & 0xffffff : 0xffffffff);
    if (img) XDestroyImage(img);
  }
  return out;
}

// The screen as a PPM file.
void save_screen(Display* d, const fs::path& file) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, 1600, 1000, AllPlanes, ZPixmap);
  if (!img) return;
  std::ofstream out(file, std::ios::binary);
  out << "P6\n1600 1000\n255\n";
  for (int y = 0; y < 1000; ++y)
    for (int x = 0; x < 1600; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      const char rgb[3] = {static_cast<char>((p >> 16) & 0xff), static_cast<char>((p >> 8) & 0xff),
                           static_cast<char>(p & 0xff)};
      out.write(rgb, 3);
    }
  XDestroyImage(img);
}

void BM_DesktopStartToUsableScreen(benchmark::State& state) {
  for (const char* tool : {"Xvfb", "dbus-daemon"})
    if (!on_path(tool)) {
      state.SkipWithError((std::string(tool) + " is not installed (scripts/setup installs it)").c_str());
      return;
    }
  const fs::path desktop = testkit::Program::desktop_path();
  int runs = 10;
  if (const char* r = std::getenv("DESKTOP_BENCH_RUNS")) runs = std::max(1, std::atoi(r));
  std::optional<fs::path> shots;
  if (const char* d = std::getenv("DESKTOP_BENCH_SHOTS")) shots = fs::path(d);

  int n = 140;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) ++n;
  const std::string display = ":" + std::to_string(n);
  testkit::Program xvfb("Xvfb", {display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
  Display* x = nullptr;
  if (!poll([&] { return (x = XOpenDisplay(display.c_str())) != nullptr; }, 20s)) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  testkit::Program bus("dbus-daemon", {"--session", "--nofork", "--print-address"});
  auto address = bus.wait_for_line("unix:", 10s);
  if (!address) {
    state.SkipWithError("dbus-daemon did not start");
    return;
  }
  const auto port = testkit::free_port_pair();
  auto env_of = [&](const fs::path& home) {
    return std::map<std::string, std::string>{
        {"DISPLAY", display},
        {"DBUS_SESSION_BUS_ADDRESS", *address},
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"CORVANTA_DAEMON_PORT", std::to_string(port)},
        {"NO_COLOR", "1"},
    };
  };
  auto no_display = env_of("/nonexistent");
  no_display["DISPLAY"] = ":" + std::to_string(n + 1000);
  no_display["GDK_BACKEND"] = "x11";
  no_display["WAYLAND_DISPLAY"] = "";

  // One start to the usable screen, then its end by SIGTERM; the daemon it
  // started is made to end too when it did not (it must not serve the next).
  std::string failure;
  auto start = [&](const fs::path& home, const std::string& shot) -> std::optional<double> {
    const auto t0 = Clock::now();
    testkit::Program p(desktop, {}, env_of(home));
    // the page's background first (before it the view shows the toolkit's),
    // then the screen drawn on it
    const auto drawn = [&] {
      for (unsigned long px : screen_rows(x))
        if (px != 0x0d0d0d) return true;
      return false;
    };
    if (!poll([&] { return root_pixel(x, 800, 700) == 0x0d0d0d; }, 60s) || !poll(drawn, 60s)) {
      failure = "no usable screen: " + p.output();
      return std::nullopt;
    }
    const double took = ms(Clock::now() - t0);
    if (shots) save_screen(x, *shots / (shot + ".ppm"));
    const auto daemons = children_named(p.pid(), "corvanta-daemon");
    ::kill(p.pid(), SIGTERM);
    p.wait_exit(30s);
    for (int pid : daemons) {
      if (::kill(pid, 0) != 0) continue;
      ::kill(-pid, SIGKILL);
      poll([&] { return ::kill(pid, 0) != 0; }, 10s);
    }
    // its window gone from the screen before the next start
    poll([&] { return root_pixel(x, 800, 700) != 0x0d0d0d; }, 10s);
    return took;
  };

  std::vector<double> baseline, first, later;
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i) {
      {
        const auto t0 = Clock::now();
        testkit::Program p(desktop, {}, no_display);
        if (!p.wait_exit(30s)) {
          state.SkipWithError("the start without a display did not end");
          return;
        }
        baseline.push_back(ms(Clock::now() - t0));
      }
      testkit::TempDir home;
      auto a = start(home.path(), "first-" + std::to_string(i));
      auto b = a ? start(home.path(), "later-" + std::to_string(i)) : std::nullopt;
      if (!a || !b) {
        state.SkipWithError(failure.c_str());
        return;
      }
      first.push_back(*a);
      later.push_back(*b);
    }
  }
  state.counters["baseline_p50_ms"] = p50(baseline);
  state.counters["first_start_p50_ms"] = p50(first);
  state.counters["first_start_max_ms"] = *std::max_element(first.begin(), first.end());
  state.counters["later_start_p50_ms"] = p50(later);
  state.counters["later_start_max_ms"] = *std::max_element(later.begin(), later.end());
  state.counters["first_over_baseline"] = p50(first) / p50(baseline);
  state.counters["later_over_baseline"] = p50(later) / p50(baseline);
  XCloseDisplay(x);
}
BENCHMARK(BM_DesktopStartToUsableScreen)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
