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
// the screen at that moment as PPM files there; DESKTOP_BENCH_LOGS=<folder>
// keeps each start's debug log there, headed by the moment it was started
// and the time it took, to tell where the time went.
//
// BM_DesktopLaterStartToConversation: a later start as a person sees it.
// The daemon already holds a project and a session of 40 entries (headings,
// lists, code blocks), which the window was left on; the daemon is not
// running. From the program's start to that conversation drawn with the
// composer taking input, as the page says in its start line (the frame
// after the one that drew it, the composer focused), and each run checked
// with real keystrokes: typed through the X server into the window, they
// must show in the composer. Where the time went, per run and as p50s, from
// the program's own output: the window mapped (seen on the display), the
// shell's own steps before the page loads (GTK set up, the theme read, the
// view made, the application registered, the tray built, the window
// shown), the page's load started and committed (its load steps 0 and 2),
// the page's script running, the daemon
// found (start_local_daemon answered), signed in, the conversation's first
// page read, and the conversation drawn. DESKTOP_BENCH_RUNS starts (at
// least 5); DESKTOP_BENCH_BEFORE names another build's program to
// alternate with, for a before and after in the same conditions;
// DESKTOP_BENCH_SHOTS (each start's screen once its start line came, as
// conversation-<n>.ppm, and a start's first moved frame beside its settled
// one as moved-<n>.ppm and settled-<n>.ppm) and DESKTOP_BENCH_LOGS as above.
// Its peer, in turns with it: WebKitGTK's own start, bench/webkit_page (a
// plain program of webkit2gtk-4.1) from its start to its trivial page's
// first script, in the same environment, display and bus (the renderer
// chosen for both as the window chooses it without a GPU,
// WEBKIT_DISABLE_DMABUF_RENDERER): counters peer_first_script_p50_ms and
// _p90_ms, its own steps beside the window's (peer_<step>_p50_ms: GTK set
// up, view made, window shown, page load started, page committed). The
// figure is the conversation first shown with its composer taking input:
// where the window kept a picture of it at its close before ("kept", the
// frame after the one that drew the picture, its composer focused), that
// picture, else the conversation itself; first_drawn_p50_ms and _p90_ms,
// and over the peer's at p50 and p90 (goal <= 1.6), beside the
// conversation's own (conversation_p50_ms, conversation_over_peer_p50) and
// the starts that opened on a picture (starts_from_a_picture). Every step
// has its p50 and p90. Two builds whose markdown renderers differ do not
// compare so: the page keeps the answers it drew for one renderer's build,
// so that in turns each start finds the other's and draws its answers
// afresh.
//
// The same starts are watched frame by frame from the window's pixels,
// from the window mapped until the conversation has settled (its session
// bar drawn, its code coloured, nothing changed for 400 ms): in each frame
// that draws the conversation, where its code blocks are (the top row of
// each, in the conversation's column) and whether their code is coloured.
// A frame whose code blocks are not where the settled screen has them drew
// the conversation at another place ("moved"); the time from the first
// frame that draws a code block to the first whose code blocks are all
// coloured is the code's colouring. Counters: the starts with a moved
// frame, and the colouring's p50 and range; each start's own on stderr.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <map>
#include <sstream>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/http/client.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/process/command.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/daemon.h"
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

// The value nine in ten of v are at or below.
double p90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[(v.size() * 9 + 9) / 10 - 1];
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

// A virtual display (1600x1000) with a session bus of its own, for the
// starts of one benchmark; `error` says why when there is none.
struct Screen {
  explicit Screen(int first_display) {
    for (const char* tool : {"Xvfb", "dbus-daemon"})
      if (!on_path(tool)) {
        error = std::string(tool) + " is not installed (scripts/setup installs it)";
        return;
      }
    int n = first_display;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      ++n;
    number = n;
    name = ":" + std::to_string(n);
    xvfb.emplace("Xvfb", std::vector<std::string>{name, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
    if (!poll([&] { return (x = XOpenDisplay(name.c_str())) != nullptr; }, 20s)) {
      error = "Xvfb did not start";
      return;
    }
    // a window of the start before may go while its tree is walked: the
    // error that asks about it is expected, not the end of the benchmark
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    bus.emplace("dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address"});
    if (auto a = bus->wait_for_line("unix:", 10s))
      address = *a;
    else
      error = "dbus-daemon did not start";
  }
  ~Screen() {
    if (x) XCloseDisplay(x);
  }
  std::string error;
  const fs::path desktop = testkit::Program::desktop_path();
  // DESKTOP_BENCH_RUNS, else 10
  const int runs = std::getenv("DESKTOP_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("DESKTOP_BENCH_RUNS"))) : 10;
  int number = 0;
  std::string name;
  std::optional<testkit::Program> xvfb;
  Display* x = nullptr;
  std::optional<testkit::Program> bus;
  std::string address;
};

// The baseline: a start that ends at the display check; its time in ms
// added to `times`; false when it does not end.
bool start_without_display(const Screen& on, std::map<std::string, std::string> env, std::vector<double>& times) {
  env["DISPLAY"] = ":" + std::to_string(on.number + 1000);
  env["GDK_BACKEND"] = "x11";
  env["WAYLAND_DISPLAY"] = "";
  const auto t0 = Clock::now();
  testkit::Program p(on.desktop, {}, env);
  if (!p.wait_exit(30s)) return false;
  times.push_back(ms(Clock::now() - t0));
  return true;
}

void BM_DesktopStart(benchmark::State& state) {
  const Screen on(120);
  if (!on.error.empty()) {
    state.SkipWithError(on.error.c_str());
    return;
  }
  testkit::HttpServer daemon;
  daemon.route("GET", "/health", testkit::HttpResponse::json(200, R"({"alive":true,"ready":true})"));
  daemon.route("POST", "/shutdown", testkit::HttpResponse::text(200, "Shutting down"));
  testkit::TempDir home;
  fs::create_directories(home / ".corvanta");
  std::ofstream(home / ".corvanta" / "daemon.token") << "tok-bench\n";
  std::map<std::string, std::string> env{
      {"DISPLAY", on.name},
      {"DBUS_SESSION_BUS_ADDRESS", on.address},
      {"HOME", home.path().string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"CORVANTA_DAEMON_PORT", std::to_string(daemon.port() - 1)},
      {"CORVANTA_LOG", "corvanta_desktop=debug"},
      {"NO_COLOR", "1"},
  };
  const auto& no_display = env;

  // the middle of the centred window, below the page's header
  const int px = 800, py = 700;
  std::vector<double> baseline, window, paint, screen, command;
  for (auto _ : state) {
    for (int i = 0; i < on.runs; ++i) {
      if (!start_without_display(on, no_display, baseline))
        return state.SkipWithError("the start without a display did not end");
      if (root_pixel(on.x, px, py) == 0x0d0d0d) {
        state.SkipWithError("the screen shows a page before the program started");
        return;
      }
      // the command's answer is read off its log line's own time stamp: the
      // page may answer it before it shows its first paint
      const auto before = window_rows(on.x);
      const auto t0_wall = std::chrono::system_clock::now();
      const auto t0 = Clock::now();
      testkit::Program p(on.desktop, {}, env);
      if (!poll([&] { return shown(on.x, DefaultRootWindow(on.x), "Corvanta"); }, 60s)) {
        state.SkipWithError(("no window: " + p.output()).c_str());
        return;
      }
      window.push_back(ms(Clock::now() - t0));
      if (!poll([&] { return root_pixel(on.x, px, py) == 0x0d0d0d; }, 60s)) {
        state.SkipWithError(("no first paint: " + p.output()).c_str());
        return;
      }
      paint.push_back(ms(Clock::now() - t0));
      if (!poll([&] { return rendered(window_rows(on.x), before); }, 60s)) {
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
      poll([&] { return root_pixel(on.x, px, py) != 0x0d0d0d; }, 10s);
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
}
BENCHMARK(BM_DesktopStart)->Iterations(1)->Unit(benchmark::kMillisecond);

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
  const Screen on(140);
  if (!on.error.empty()) {
    state.SkipWithError(on.error.c_str());
    return;
  }
  std::optional<fs::path> shots, logs;
  if (const char* d = std::getenv("DESKTOP_BENCH_SHOTS")) shots = fs::path(d);
  if (const char* d = std::getenv("DESKTOP_BENCH_LOGS")) logs = fs::path(d);
  const auto port = testkit::free_port_pair();
  auto env_of = [&](const fs::path& home) {
    return std::map<std::string, std::string>{
        {"DISPLAY", on.name},
        {"DBUS_SESSION_BUS_ADDRESS", on.address},
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"CORVANTA_DAEMON_PORT", std::to_string(port)},
        {"NO_COLOR", "1"},
    };
  };
  auto start_env = [&](const fs::path& home) {
    auto env = env_of(home);
    if (logs) env["CORVANTA_LOG"] = "corvanta_desktop=debug";
    return env;
  };
  const auto no_display = env_of("/nonexistent");

  const auto healthy = [&] {
    try {
      return corvanta::http::Client().get(fmt::format("http://127.0.0.1:{}/health", port + 1)).timeout(2s).send().status ==
             200;
    } catch (const corvanta::http::Error&) {
      return false;
    }
  };
  // One start to the usable screen, then its end by SIGTERM; the daemon it
  // started is made to end too when it did not (it must not serve the next).
  std::string failure;
  auto start = [&](const fs::path& home, const std::string& shot) -> std::optional<double> {
    const auto t0_wall = std::chrono::system_clock::now();
    const auto t0 = Clock::now();
    testkit::Program p(on.desktop, {}, start_env(home));
    // the page's background first (before it the view shows the toolkit's),
    // then the screen drawn on it
    const auto drawn = [&] {
      for (unsigned long px : screen_rows(on.x))
        if (px != 0x0d0d0d) return true;
      return false;
    };
    const bool painted = poll([&] { return root_pixel(on.x, 800, 700) == 0x0d0d0d; }, 60s);
    const double background = ms(Clock::now() - t0);
    if (!painted || !poll(drawn, 60s)) {
      failure = "no usable screen: " + p.output();
      return std::nullopt;
    }
    const double took = ms(Clock::now() - t0);
    if (shots) save_screen(on.x, *shots / (shot + ".ppm"));
    ::kill(p.pid(), SIGTERM);
    p.wait_exit(30s);
    if (logs)
      std::ofstream(*logs / (shot + ".log"))
          << "started "
          << corvanta::text::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t0_wall),
                                            {.fraction_digits = 6})
          << "\nthe page's background after " << background << " ms\nusable after " << took << " ms\n"
          << p.output();
    // a daemon that outlived the program is asked to end, as a user would
    if (healthy()) {
      try {
        corvanta::http::Client()
            .post(fmt::format("http://127.0.0.1:{}/shutdown", port + 1))
            .header("Authorization", "Bearer " + testkit::read_file(home / ".corvanta" / "daemon.token"))
            .timeout(5s)
            .send();
      } catch (const corvanta::http::Error&) {
      }
      poll([&] { return !healthy(); }, 10s);
    }
    // its window gone from the screen before the next start
    poll([&] { return root_pixel(on.x, 800, 700) != 0x0d0d0d; }, 10s);
    return took;
  };

  std::vector<double> baseline, first, later;
  for (auto _ : state) {
    for (int i = 0; i < on.runs; ++i) {
      if (!start_without_display(on, no_display, baseline))
        return state.SkipWithError("the start without a display did not end");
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
}
BENCHMARK(BM_DesktopStartToUsableScreen)->Iterations(1)->Unit(benchmark::kMillisecond);

// The mapped top-level window titled `title` below w, or 0.
Window mapped_window(Display* d, Window w, const char* title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = std::string(name) == title;
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = mapped_window(d, kids[i], title);
  if (kids) XFree(kids);
  return found;
}

// Keys pressed and let go through the X server (XTest), as a keyboard
// does, into the window that has the focus; with Control held when asked.
void press(Display* d, KeySym key, bool control = false) {
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  if (control) XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, CurrentTime);
  if (control) XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
  XFlush(d);
}
void type(Display* d, std::string_view text) {
  for (char c : text) press(d, c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str()));
}

// The window's lowest rows right of the sidebar, where the composer is.
std::vector<unsigned long> composer_rows(Display* d) {
  std::vector<unsigned long> out;
  XImage* img = XGetImage(d, DefaultRootWindow(d), 200 + 264, 100 + 800 - 160, 1200 - 264, 140, AllPlanes, ZPixmap);
  if (!img) return out;
  for (int y = 0; y < 140; ++y)
    for (int x = 0; x < 1200 - 264; ++x) out.push_back(XGetPixel(img, x, y) & 0xffffff);
  XDestroyImage(img);
  return out;
}

std::size_t changed(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] != b[i];
  return n;
}

// The answer to one request on ws (its frame, read as JSON); events before it are skipped.
corvanta::json::Value answer(testkit::WsClient& ws, const std::string& id, const std::string& kind,
                             const std::string& data) {
  ws.send_text(testkit::ws_request(id, kind, data));
  while (auto frame = ws.receive(20s)) {
    auto v = corvanta::json::parse(*frame);
    const corvanta::json::Value* got = v && v->is_object() ? v->find("id") : nullptr;
    if (got && got->is_string() && got->as_string() == id) return std::move(*v);
  }
  throw std::runtime_error("no answer to " + kind);
}

// What one frame of a later start shows, read off the screen's pixels in
// the centred window: the chat screen's session bar (right of the sidebar,
// below the title bar) and the conversation's column below it. Colours:
// the bar's ground, and the code blocks' ground (a code block is the one
// wide box of that colour the conversation draws).
struct ChatFrame {
  double at = 0;  // ms since the program's start
  // the top row (on the screen) of each code block wholly in the column
  std::vector<int> blocks;
  // code blocks drawn (wholly or in part), and of those coloured ones
  int drawn = 0;
  int coloured = 0;
  // the bar's controls drawn (not its kept, empty place)
  bool bar = false;
  std::vector<unsigned long> pixels;  // to tell a new frame from the same one
};

constexpr unsigned long kBarGround = 0x111111, kCodeGround = 0x151515;
// the window's left and top on the screen; the conversation's column
// (between the sidebar and the scroll bar), the bar's rows and the rows
// below it down to the composer, in window coordinates
constexpr int kLeft = 200, kTop = 100, kColumnFrom = 330, kColumnTo = 1130, kBarFrom = 46, kBarTo = 90,
              kConversationFrom = 100, kConversationTo = 700;

ChatFrame chat_frame(Display* d, double at) {
  ChatFrame f;
  f.at = at;
  const int width = kColumnTo - kColumnFrom, height = kConversationTo - kBarFrom;
  XImage* img =
      XGetImage(d, DefaultRootWindow(d), kLeft + kColumnFrom, kTop + kBarFrom, width, height, AllPlanes, ZPixmap);
  if (!img) return f;
  f.pixels.reserve(static_cast<std::size_t>(width / 2) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; x += 2) f.pixels.push_back(XGetPixel(img, x, y) & 0xffffff);
  XDestroyImage(img);
  const int across = width / 2;
  const auto at_row = [&](int y) { return f.pixels.begin() + static_cast<std::ptrdiff_t>(y - kBarFrom) * across; };
  int controls = 0;
  for (int y = kBarFrom; y < kBarTo; ++y)
    controls += static_cast<int>(across - std::count(at_row(y), at_row(y) + across, kBarGround));
  f.bar = controls > 50;
  // rows mostly of the code blocks' ground, in runs (a row of code keeps
  // most of its ground): one run a block
  const auto in_block = [&](int y) { return std::count(at_row(y), at_row(y) + across, kCodeGround) * 4 >= across * 3; };
  for (int y = kConversationFrom; y < kConversationTo;) {
    if (!in_block(y)) {
      ++y;
      continue;
    }
    const int top = y;
    int saturated = 0;
    for (; y < kConversationTo && in_block(y); ++y)
      for (auto p = at_row(y); p != at_row(y) + across; ++p) {
        const int r = (*p >> 16) & 0xff, g = (*p >> 8) & 0xff, b = *p & 0xff;
        saturated += std::max({r, g, b}) - std::min({r, g, b}) >= 64;
      }
    if (y - top < 12) continue;  // a border or a rule, not a block
    ++f.drawn;
    f.coloured += saturated >= 8;
    if (top > kConversationFrom && y < kConversationTo) f.blocks.push_back(kTop + top);
  }
  return f;
}

// A start's frames judged against the screen it settled on (the last).
struct FramesJudged {
  int frames = 0, moved = 0;
  int shift = 0;  // of the first moved frame, in pixels (its blocks' rows minus the settled ones)
  std::optional<std::size_t> first_moved;  // its index among the frames
  double first_code = 0;                   // the first frame drawing a code block, ms since the start
  std::optional<double> colouring;         // from that frame to the first whose code blocks are all coloured, ms
};

FramesJudged judge(const std::vector<ChatFrame>& frames) {
  FramesJudged j;
  if (frames.empty()) return j;
  const auto& settled = frames.back().blocks;
  std::optional<double> first_code;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    if (f.drawn == 0) continue;
    ++j.frames;
    if (f.blocks != settled) {
      if (j.moved++ == 0) j.first_moved = i;
      if (j.moved == 1 && !f.blocks.empty() && !settled.empty()) {
        // the nearest settled block to the frame's first
        j.shift = f.blocks.front() - settled.front();
        for (int s : settled)
          if (std::abs(f.blocks.front() - s) < std::abs(j.shift)) j.shift = f.blocks.front() - s;
      }
    }
    if (!first_code) first_code = j.first_code = f.at;
    if (!j.colouring && f.coloured == f.drawn) j.colouring = f.at - *first_code;
  }
  return j;
}

// The steps of the page's start line ("corvanta start: script=… located=…"),
// in ms since the Unix epoch.
std::map<std::string, double> start_steps(const std::string& line) {
  std::map<std::string, double> steps;
  std::istringstream words(line.substr(line.find("corvanta start:") + 15));
  std::string word;
  while (words >> word)
    if (auto eq = word.find('='); eq != std::string::npos) steps[word.substr(0, eq)] = std::atof(word.c_str() + eq + 1);
  return steps;
}

double epoch_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// An answer worth drawing: a heading, bold text, a list, inline code and
// a code block (as JSON string text: the stand-in puts it in as it is).
std::string markdown_answer(int step) {
  return fmt::format(
      "## Step {}\\n\\nA trailing backslash **joins** the next line:\\n\\n- read the line\\n- drop the "
      "`backslash` at its end\\n- append the next one\\n\\n```python\\ndef joined(lines):\\n    out = []\\n"
      "    for line in lines:\\n        if out and out[-1].endswith(chr(92)):\\n            out[-1] = out[-1][:-1] + "
      "line\\n        else:\\n            out.append(line)\\n    return out\\n```\\n\\nThat keeps step {} linear "
      "in its input.",
      step, step);
}

void BM_DesktopLaterStartToConversation(benchmark::State& state) {
  const Screen on(160);
  if (!on.error.empty()) return state.SkipWithError(on.error.c_str());
  const int runs = std::max(5, on.runs);
  std::optional<fs::path> shots, logs;
  if (const char* d = std::getenv("DESKTOP_BENCH_SHOTS")) shots = fs::path(d);
  if (const char* d = std::getenv("DESKTOP_BENCH_LOGS")) logs = fs::path(d);
  int kept = 0, shown = 0, moved_shots = 0;
  // the daemon's data: a project and a session of 20 turns (40 entries),
  // which the Messages API's stand-in answered; then the daemon ends (the
  // window starts its own)
  std::atomic<int> step{0};
  testkit::HttpServer api;
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                   [&](const testkit::HttpRequest& r, testkit::HttpStream& out) {
                     testkit::answer_anthropic_text(r, out, markdown_answer(++step));
                   });
  const std::map<std::string, std::string> provider{{"ANTHROPIC_BASE_URL", api.url()},
                                                    {"ANTHROPIC_API_KEY", "sk-ant-bench"}};
  auto filled = testkit::Daemon::with_home_files(
      {{".corvanta/providers.json",
        R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
        R"("name":"Anthropic","api_key":"sk-ant-bench","model":"claude-sonnet-4-5"}}})"}},
      testkit::Daemon::Options{{}, provider});
  const fs::path home = filled->home().path();
  const fs::path folder = home / "work" / "notes";
  fs::create_directories(folder);
  try {
    auto ws = filled->authenticated();
    corvanta::json::Object project;
    project.push_back({"name", "notes"});
    project.push_back({"path", folder.string()});
    const auto created =
        answer(*ws, "p", "CreateProject", corvanta::json::to_string(corvanta::json::Value(std::move(project))));
    const auto* made = created.find("payload")->find("data");
    if (!made || !made->find("id"))
      return state.SkipWithError(("no project: " + corvanta::json::to_string(created)).c_str());
    const auto opened = answer(*ws, "s", "CreateSession",
                               fmt::format(R"({{"project_id":"{}","config":{{}}}})", made->find("id")->as_string()));
    const auto* session = opened.find("payload")->find("data");
    if (!session || !session->find("session_id"))
      return state.SkipWithError(("no session: " + corvanta::json::to_string(opened)).c_str());
    const std::string id = session->find("session_id")->as_string();
    answer(*ws, "sub", "Subscribe", fmt::format(R"({{"channels":[{{"channel":"Session","id":"{}"}}]}})", id));
    for (int i = 1; i <= 20; ++i) {
      ws->send_text(testkit::ws_request(
          fmt::format("t{}", i), "SendChatMessage",
          fmt::format(
              R"({{"session_id":"{}","content":"Step {}: how should the parser treat a line that ends in a backslash?","role":"user"}})",
              id, i)));
      bool complete = false;
      while (auto frame = ws->receive(60s))
        if (frame->find("\"ChatMessageComplete\"") != std::string::npos) {
          complete = true;
          break;
        }
      if (!complete) return state.SkipWithError(fmt::format("turn {} did not end", i).c_str());
    }
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  ::kill(filled->program().pid(), SIGTERM);
  filled->program().wait_exit(30s);

  const auto port = testkit::free_port_pair();
  const std::map<std::string, std::string> env{
      {"DISPLAY", on.name},
      {"DBUS_SESSION_BUS_ADDRESS", on.address},
      {"HOME", home.string()},
      // where the daemon that filled HOME kept its data
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local" / "share").string()},
      {"CORVANTA_DAEMON_PORT", std::to_string(port)},
      {"CORVANTA_LOG", "corvanta_desktop=debug"},
      {"NO_COLOR", "1"},
      {"ANTHROPIC_BASE_URL", api.url()},
      {"ANTHROPIC_API_KEY", "sk-ant-bench"},
      // as the window chooses it where no GPU is found, and so for the peer too
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
  };
  const auto health = fmt::format("http://127.0.0.1:{}/health", port + 1);
  const auto healthy = [&] {
    try {
      return corvanta::http::Client().get(health).timeout(2s).send().status == 200;
    } catch (const corvanta::http::Error&) {
      return false;
    }
  };
  // a start ended as the window's close ends it: SIGTERM, the daemon it
  // started stopping with it, its window gone from the screen
  const auto end = [&](testkit::Program& p) {
    ::kill(p.pid(), SIGTERM);
    p.wait_exit(30s);
    poll([&] { return !healthy(); }, 10s);
    poll([&] { return !mapped_window(on.x, DefaultRootWindow(on.x), "Corvanta"); }, 10s);
  };
  const auto focus = [&](Window w) {
    XSetInputFocus(on.x, w, RevertToParent, CurrentTime);
    XTestFakeMotionEvent(on.x, -1, 800, 500, CurrentTime);
    XFlush(on.x);
  };

  // The start before, as a person leaves it: the session opened with
  // Ctrl+K (the palette lists the project, then its session), then the
  // window closed. The
  // page remembers it in its storage; the waits are the setup's, not measured.
  {
    testkit::Program p(on.desktop, {}, env);
    Window w = 0;
    if (!p.wait_for_line("command start_local_daemon: ok", 60s) ||
        !poll([&] { return (w = mapped_window(on.x, DefaultRootWindow(on.x), "Corvanta")) != 0; }, 60s))
      return state.SkipWithError(("the first start did not come up: " + p.output()).c_str());
    std::this_thread::sleep_for(2s);
    focus(w);
    press(on.x, XK_k, true);
    std::this_thread::sleep_for(1s);
    type(on.x, "notes");
    std::this_thread::sleep_for(1s);
    // the project's one session, below the project
    press(on.x, XK_Down);
    if (shots) save_screen(on.x, *shots / "palette.ppm");
    press(on.x, XK_Return);
    std::this_thread::sleep_for(3s);
    end(p);
  }

  // DESKTOP_BENCH_BEFORE=<a corvanta-desktop of another build, with its
  // corvanta-daemon beside it>: its starts alternate with this build's, in
  // the same HOME on the same display, and its figures are counted apart
  // ("before_…"), so that a change is told from the machine's load.
  std::vector<std::pair<std::string, fs::path>> programs{{"", on.desktop}};
  if (const char* before = std::getenv("DESKTOP_BENCH_BEFORE")) programs.insert(programs.begin(), {"before_", before});
  struct Figures {
    std::vector<double> total, live, colouring;
    std::map<std::string, std::vector<double>> phases;
    int moved_starts = 0, moved_frames = 0, pictured = 0;
  };
  std::map<std::string, Figures> figures;
  std::string failure;
  // One start to the conversation: its steps in ms since the program's
  // start, and its frames judged.
  struct Start {
    std::map<std::string, double> at;
    FramesJudged frames;
  };
  const auto one_start = [&](const fs::path& program) -> std::optional<Start> {
    const auto t0_wall = std::chrono::system_clock::now();
    const auto t0 = Clock::now();
    testkit::Program p(program, {}, env);
    Window w = 0;
    if (!poll([&] { return (w = mapped_window(on.x, DefaultRootWindow(on.x), "Corvanta")) != 0; }, 60s)) {
      failure = "no window: " + p.output();
      return std::nullopt;
    }
    const double mapped = ms(Clock::now() - t0);
    // the frames, from the window mapped until the conversation has settled
    // (or, short of that, 4 s after the start line)
    std::vector<ChatFrame> frames;
    std::optional<Clock::time_point> line_seen, changed_at;
    for (auto next = Clock::now(); Clock::now() < t0 + 60s;) {
      auto f = chat_frame(on.x, ms(Clock::now() - t0));
      if (frames.empty() || f.pixels != frames.back().pixels) {
        changed_at = Clock::now();
        frames.push_back(std::move(f));
      }
      const auto& last = frames.back();
      if (!line_seen && p.output().find("corvanta start:") != std::string::npos) line_seen = Clock::now();
      if (line_seen && (Clock::now() - *line_seen > 4s || (last.bar && last.drawn > 0 && last.coloured == last.drawn &&
                                                           Clock::now() - *changed_at > 400ms)))
        break;
      next += 2ms;
      std::this_thread::sleep_until(next);
    }
    const auto judged = judge(frames);
    // the first moved frame and the settled one, to look at (the column's
    // every other pixel across)
    if (shots && judged.first_moved) {
      ++moved_shots;
      for (const auto& [name, f] :
           {std::pair{"moved", &frames[*judged.first_moved]}, std::pair{"settled", &frames.back()}}) {
        std::ofstream out(*shots / fmt::format("{}-{}.ppm", name, moved_shots), std::ios::binary);
        out << fmt::format("P6\n{} {}\n255\n", (kColumnTo - kColumnFrom) / 2, kConversationTo - kBarFrom);
        for (unsigned long px : f->pixels) {
          const char rgb[3] = {static_cast<char>((px >> 16) & 0xff), static_cast<char>((px >> 8) & 0xff),
                               static_cast<char>(px & 0xff)};
          out.write(rgb, 3);
        }
      }
    }
    frames.clear();
    const auto line = p.wait_for_line("corvanta start:", 60s);
    if (!line) {
      if (shots) save_screen(on.x, *shots / "not-reopened.ppm");
      failure = "the window did not reopen on the conversation: " + p.output();
      return std::nullopt;
    }
    const auto steps = start_steps(*line);
    if (!steps.count("conversation")) {
      failure = "the start line has no conversation: " + *line;
      return std::nullopt;
    }
    std::map<std::string, double> at;
    at["window mapped"] = mapped;
    if (!judged.colouring) {
      failure =
          fmt::format("no frame drew the conversation's code blocks coloured ({} frames drew code)", judged.frames);
      return std::nullopt;
    }
    at["code first drawn"] = judged.first_code;
    for (const auto& [name, when] : steps) at[name] = when - epoch_ms(t0_wall);
    // the shell's own steps before the page loads, and the page's load
    // steps, from its debug log
    std::istringstream out(p.output());
    for (std::string l; std::getline(out, l);) {
      std::string name;
      if (const auto k = l.find("start step: "); k != std::string::npos)
        name = l.substr(k + 12);
      else if (l.find("page load step 0") != std::string::npos)
        name = "page load started";
      else if (l.find("page load step 2") != std::string::npos)
        name = "page committed";
      if (name.empty() || at.count(name)) continue;
      if (auto t = logged_at(l)) at[name] = ms(*t - t0_wall);
    }
    // the screen as the start line said it was drawn, to look at
    if (shots) save_screen(on.x, *shots / fmt::format("conversation-{}.ppm", ++shown));
    // what is typed now lands in the composer
    const auto before = composer_rows(on.x);
    focus(w);
    type(on.x, "wwwwwwww");
    if (!poll([&] { return changed(composer_rows(on.x), before) > 150; }, 10s)) {
      if (shots) save_screen(on.x, *shots / "not-typed.ppm");
      failure = "the composer did not show what was typed";
      return std::nullopt;
    }
    end(p);
    if (logs) {
      std::ofstream(*logs / fmt::format("conversation-{}.log", ++kept))
          << "started "
          << corvanta::text::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t0_wall),
                                            {.fraction_digits = 6})
          << "\n"
          << p.output();
    }
    return Start{at, judged};
  };
  // WebKitGTK's own start, in turns with the window's: the peer program
  // (bench/webkit_page, against webkit2gtk alone) from its start to a
  // trivial page's first script, in the same environment, display and bus
  const fs::path peer = testkit::Program::build_dir() / "bench" / "webkit_page";
  if (!fs::exists(peer)) return state.SkipWithError("bench/webkit_page is not built (webkit2gtk-4.1 was not found)");
  std::vector<double> peer_script;
  // the peer's own steps, as it says them ("peer step: <name> <ms>")
  std::map<std::string, std::vector<double>> peer_steps;
  const auto peer_start = [&]() -> std::optional<double> {
    const auto t0_wall = std::chrono::system_clock::now();
    testkit::Program p(peer, {}, env);
    const auto line = p.wait_for_line("peer first script:", 60s);
    if (!line) {
      failure = "the peer's page did not run its script: " + p.output();
      return std::nullopt;
    }
    const double at = std::atof(line->c_str() + line->find("peer first script:") + 18) - epoch_ms(t0_wall);
    std::istringstream out(p.output());
    std::string said;
    for (std::string l; std::getline(out, l);) {
      const auto k = l.find("peer step: ");
      const auto last = l.rfind(' ');
      if (k == std::string::npos || last <= k + 11) continue;
      const std::string name = l.substr(k + 11, last - k - 11);
      const double when = std::atof(l.c_str() + last + 1) - epoch_ms(t0_wall);
      peer_steps[name].push_back(when);
      said += fmt::format(" {} {:.0f} ms,", name, when);
    }
    if (!said.empty()) std::fprintf(stderr, "peer steps:%s\n", said.c_str());
    p.kill();
    poll([&] { return !mapped_window(on.x, DefaultRootWindow(on.x), "WebKit peer"); }, 10s);
    return at;
  };
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i)
      for (const auto& [label, program] : programs) {
        if (label.empty()) {
          const auto at = peer_start();
          if (!at) return state.SkipWithError(failure.c_str());
          peer_script.push_back(*at);
          std::fprintf(stderr, "peer start %d: first script %.0f ms\n", i + 1, *at);
        }
        const auto start = one_start(program);
        if (!start) return state.SkipWithError(failure.c_str());
        const auto& at = start->at;
        std::string said = fmt::format("later start {}{}:", label, i + 1);
        std::vector<std::pair<double, std::string>> seen;
        for (const auto& [name, when] : at) seen.emplace_back(when, name);
        std::sort(seen.begin(), seen.end());
        for (const auto& [when, name] : seen) {
          figures[label].phases[name].push_back(when);
          said += fmt::format(" {} {:.0f} ms,", name, when);
        }
        auto& f = figures[label];
        // the conversation first shown taking input: the start's picture of
        // it where the window kept one, else the conversation itself
        const auto kept = at.find("kept");
        f.total.push_back(kept != at.end() ? std::min(kept->second, at.at("conversation")) : at.at("conversation"));
        f.live.push_back(at.at("conversation"));
        f.pictured += kept != at.end();
        f.colouring.push_back(*start->frames.colouring);
        f.moved_starts += start->frames.moved > 0;
        f.moved_frames += start->frames.moved;
        said += fmt::format(" {} frames drawing code, {} of them moved", start->frames.frames, start->frames.moved);
        if (start->frames.moved > 0) said += fmt::format(" (the first by {} px)", start->frames.shift);
        said += fmt::format(", code coloured {:.0f} ms after its first frame", *start->frames.colouring);
        std::fprintf(stderr, "%s\n", said.c_str());
      }
  }
  state.counters["peer_first_script_p50_ms"] = p50(peer_script);
  state.counters["peer_first_script_p90_ms"] = p90(peer_script);
  for (const auto& [name, times] : peer_steps) {
    std::string key = "peer_" + name;
    std::replace(key.begin(), key.end(), ' ', '_');
    state.counters[key + "_p50_ms"] = p50(times);
    state.counters[key + "_p90_ms"] = p90(times);
  }
  for (const auto& [label, f] : figures) {
    state.counters[label + "first_drawn_p50_ms"] = p50(f.total);
    state.counters[label + "first_drawn_p90_ms"] = p90(f.total);
    state.counters[label + "first_drawn_over_peer_p50"] = p50(f.total) / p50(peer_script);
    state.counters[label + "first_drawn_over_peer_p90"] = p90(f.total) / p90(peer_script);
    state.counters[label + "first_drawn_max_ms"] = *std::max_element(f.total.begin(), f.total.end());
    state.counters[label + "conversation_over_peer_p50"] = p50(f.live) / p50(peer_script);
    state.counters[label + "conversation_over_peer_p90"] = p90(f.live) / p90(peer_script);
    state.counters[label + "starts_from_a_picture"] = f.pictured;
    state.counters[label + "starts_with_a_moved_frame"] = f.moved_starts;
    state.counters[label + "moved_frames"] = f.moved_frames;
    state.counters[label + "code_coloured_after_p50_ms"] = p50(f.colouring);
    state.counters[label + "code_coloured_after_min_ms"] = *std::min_element(f.colouring.begin(), f.colouring.end());
    state.counters[label + "code_coloured_after_max_ms"] = *std::max_element(f.colouring.begin(), f.colouring.end());
    for (const auto& [name, times] : f.phases) {
      std::string key = name;
      std::replace(key.begin(), key.end(), ' ', '_');
      std::replace(key.begin(), key.end(), '-', '_');
      state.counters[label + key + "_p50_ms"] = p50(times);
      state.counters[label + key + "_p90_ms"] = p90(times);
    }
  }
}
BENCHMARK(BM_DesktopLaterStartToConversation)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
