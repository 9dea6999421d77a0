// The Terminals screen where the person is: a 10 MB `cat` in the real
// window (the program's shell and page, WebKitGTK on a virtual display,
// the real daemon), against the usual web terminal stack's page in the same
// WebKitGTK, rounds in turns on the same display:
//   window  the command typed into a terminal of the Terminals screen, from
//           the keystroke in the page to the line after the file shown in
//           its rows
//   alone   for reference, the daemon's pseudo-terminal alone: a client of
//           this process opens a bash terminal of the daemon, types the
//           command and reads its output events until the line after the
//           file has come (nothing drawn)
//   peer    the usual stack (bench/terminal_stack/usual_stack.mjs: bash on
//           node-pty, ws, a bare page of xterm.js with the screen's options
//           and size under the window's content security policy, its server
//           batching as xterm.js's demo server does: 3 ms after the first
//           byte, more than 256 KiB, the first read after a keystroke at
//           once) loaded by bench/webkit_page, a plain program of
//           webkit2gtk-4.1; timed by the same script in its page
// Every round of both pages checks what their terminal was handed, whole
// (bench/terminal_stack/checks.js: the file's numbered lines in order, no
// gap, no duplicate); a fault ends the benchmark with it. Counters: the
// medians (ms) and window / peer (goal <= 1.0). The usual stack needs
// node-pty in bench/terminal_stack/node_modules (`SETUP_BENCH=1
// scripts/setup`); without it the benchmark is skipped and says why.
// TERMINAL_BENCH_MB (10), TERMINAL_BENCH_RUNS (7 rounds after one to warm up).
// Run it on few cores (`taskset -c 2,3`) for a figure like CI's machine.
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/ws_client.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "shell_session.h"

namespace {

namespace fs = std::filesystem;
namespace testkit = corvanta::testkit;
namespace json = corvanta::json;
using corvanta::desktop::shell::on_main;
using corvanta::desktop::shell::testing::click;
using corvanta::desktop::shell::testing::eventually;
using corvanta::desktop::shell::testing::json_text;
using corvanta::desktop::shell::testing::ShellSession;
using namespace std::chrono_literals;

constexpr const char* kCommand = "cat big.txt; echo END-$((40+2))\r";
constexpr const char* kMarker = "END-42";

int env_number(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::max(1, std::atoi(v)) : fallback;
}

// Text lines as a build log has them, `megabytes` in all; their count.
std::size_t write_big_file(const fs::path& file, int megabytes) {
  std::ofstream out(file, std::ios::binary);
  std::size_t size = 0, lines = 0;
  for (std::size_t i = 0; size < static_cast<std::size_t>(megabytes) * 1024 * 1024; ++i, ++lines) {
    const std::string line = fmt::format("[{:07}] compiling module_{}.cpp: ok, {} warnings, {} bytes\n", i, i % 977,
                                         i % 61, (i * 7919) % 100000);
    out << line;
    size += line.size();
  }
  return lines;
}

// The value of an async function's body run in the window's page, as JSON
// (or "error: " and why).
std::string await_js(WebKitWebView* view, const std::string& body) {
  std::promise<std::string> done;
  auto value = done.get_future();
  on_main([&] {
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<std::promise<std::string>*>(data);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (v == nullptr) {
            out->set_value(std::string("error: ") + (error ? error->message : ""));
            if (error) g_error_free(error);
            return;
          }
          char* text = jsc_value_is_undefined(v) ? g_strdup("null") : jsc_value_to_json(v, 0);
          out->set_value(text ? text : "null");
          g_free(text);
          g_object_unref(v);
        },
        &done);
  });
  return value.get();
}

// The peer: bench/webkit_page showing `url`, its scripts sent through a
// named pipe, its answers read off its output.
class PeerPage {
 public:
  PeerPage(const fs::path& folder, const std::string& url) : pipe_(folder / "peer-scripts") {
    ::mkfifo(pipe_.c_str(), 0600);
    program_.emplace(testkit::Program::build_dir() / "bench" / "webkit_page",
                     std::vector<std::string>{url, pipe_.string()});
    if (program_->wait_for_line("ready", 60s)) scripts_.open(pipe_);
  }
  bool ready() const { return scripts_.is_open(); }
  std::string output() const { return program_->output(); }
  // The value of an async function's body run in the page, as JSON (or
  // "error: " and why).
  std::string run(const std::string& body, std::chrono::milliseconds limit = 120s) {
    const std::string id = std::to_string(++asked_);
    std::string line = body;
    std::replace(line.begin(), line.end(), '\n', ' ');
    scripts_ << id << '\t' << line << '\n' << std::flush;
    const auto answer = program_->wait_for_line(
        [&](std::string_view l) { return l.starts_with("= " + id + " ") || l.starts_with("! " + id + " "); }, limit);
    if (!answer) return "error: no answer";
    const auto at = answer->find(' ', 2);
    return ((*answer)[0] == '!' ? "error: " : "") + answer->substr(at + 1);
  }

 private:
  fs::path pipe_;
  std::optional<testkit::Program> program_;
  std::ofstream scripts_;
  int asked_ = 0;
};

// The daemon's pseudo-terminal read by this process, nothing drawn.
class DaemonTerminal {
 public:
  DaemonTerminal(std::uint16_t port, const std::string& token, const fs::path& cwd, int cols, int rows) : ws_(port) {
    ask("a", "Authenticate", fmt::format(R"({{"token":{}}})", json_text(token)));
    ask("s", "Subscribe", R"({"channels":[{"channel":"Pty","id":"bench-alone"}]})");
    ask("c", "CreatePtySession",
        fmt::format(R"({{"terminal_id":"bench-alone","shell":"bash","cwd":{},"cols":{},"rows":{}}})",
                    json_text(cwd.string()), cols, rows));
  }
  // ms from typing the command to the marker's line read; nullopt when it never came
  std::optional<double> run() {
    const auto started = std::chrono::steady_clock::now();
    ws_.send_text(testkit::ws_request("i", "PtyInput",
                                      fmt::format(R"({{"terminal_id":"bench-alone","data":{}}})",
                                                  json_text(corvanta::crypto::base64_encode(kCommand)))));
    std::string tail;
    while (auto frame = ws_.receive(60s)) {
      const auto v = json::parse(*frame);
      const json::Value* payload = v ? v->find("payload") : nullptr;
      const json::Value* kind = payload ? payload->find("kind") : nullptr;
      if (!kind || !kind->is_string() || kind->as_string() != "PtyOutput") continue;
      const auto bytes = corvanta::crypto::base64_decode(payload->find("data")->find("data")->as_string());
      if (!bytes) continue;
      tail = (tail + *bytes).substr(tail.size() + bytes->size() > 64 ? tail.size() + bytes->size() - 64 : 0);
      if (tail.find(std::string("\n") + kMarker + "\r\n") != std::string::npos)
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    }
    return std::nullopt;
  }

 private:
  void ask(const std::string& id, const std::string& kind, const std::string& data) {
    ws_.send_text(testkit::ws_request(id, kind, data));
    while (auto frame = ws_.receive(20s))
      if (frame->find("\"id\":\"" + id + "\"") != std::string::npos) return;
    throw std::runtime_error("no answer to " + kind);
  }
  testkit::WsClient ws_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A timed run's answer: {"ms":…,"lines":…,"ended":…,"fault":"…"}.
struct Run {
  double ms = 0;
  std::size_t lines = 0;
  std::string fault;
};
std::optional<Run> read_run(const std::string& answer, std::size_t expected_lines, std::string& why) {
  const auto v = json::parse(answer);
  if (!v || !v->is_object() || !v->find("ms")) {
    why = "no timed run: " + answer;
    return std::nullopt;
  }
  Run r;
  r.ms = v->find("ms")->to_f64();
  r.lines = static_cast<std::size_t>(v->find("lines")->to_f64());
  r.fault = v->find("fault")->as_string();
  if (r.fault.empty() && r.lines != expected_lines) r.fault = fmt::format("{} of {} lines", r.lines, expected_lines);
  return r;
}

void BM_TerminalCatInTheWindowAgainstTheUsualStackInWebKit(benchmark::State& state) {
  const fs::path stack = fs::path(CORVANTA_SOURCE_DIR) / "bench" / "terminal_stack";
  if (!fs::exists(stack / "node_modules" / "node-pty"))
    return state.SkipWithError("node-pty is not installed in bench/terminal_stack (SETUP_BENCH=1 scripts/setup)");
  const std::string checks = testkit::read_file(stack / "checks.js");
  const int megabytes = env_number("TERMINAL_BENCH_MB", 10);
  const int rounds = env_number("TERMINAL_BENCH_RUNS", 7);

  // the launcher finds the daemon beside the program, else on PATH: the
  // copy beside corvanta-desktop
  const testkit::ScopedEnv path("PATH", testkit::Program::desktop_path().parent_path().string() + ":" +
                                            (std::getenv("PATH") ? std::getenv("PATH") : ""));
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) return state.SkipWithError(why->c_str());
  session.use_anthropic_api();
  const fs::path project = session.home() / "work" / "bench";
  fs::create_directories(project);
  const std::size_t lines = write_big_file(project / "big.txt", megabytes);

  std::string failure;
  std::vector<double> window, peer, alone;
  for (auto _ : state) {
    session.run([&] {
      WebKitWebView* view = ShellSession::main_view();
      if (view == nullptr) return void(failure = "no window");
      if (auto status = ShellSession::not_signed_in(view)) return void(failure = "not signed in: " + *status);
      if (!ShellSession::add_project(view, project)) return void(failure = "the project was not added");
      // the checks, and the output the screen's terminals are handed teed to
      // them, before the terminal (and its worker) is made
      const auto js = [&](const std::string& e) { return ShellSession::js(view, e); };
      if (!eventually([&] { return js(click("nav[aria-label=Screens] button", "Terminals")) == "true"; }))
        return void(failure = "no Terminals screen");
      js("(() => { " + checks + "; return window.benchTeeTerminalOutput(); })()");
      if (!eventually([&] { return js(click("main button", "New terminal")) == "true"; }) ||
          !eventually(
              [&] {
                return js("document.querySelector('[aria-label=\"Terminal 1 state\"]')?.textContent") == R"("running")";
              },
              30s))
        return void(failure = "no terminal: " + js("document.querySelector('main')?.innerText"));
      // the terminal library says so when it drops output it was handed
      js("(() => { window.lostOutput = 0; for (const k of ['error', 'warn']) { const f = console[k]; console[k] = "
         "(...a) => { if (a.some((x) => String(x?.message ?? x).includes('discarded'))) window.lostOutput++; "
         "f(...a); }; } return true; })()");
      const std::string screen_typer =
          "(text) => document.querySelector('.term-pane.focused .xterm-helper-textarea').dispatchEvent(new "
          "InputEvent('input', { data: text, inputType: 'insertText', bubbles: true }))";
      // the size its terminal fitted into, as its shell reports it
      js("(" + screen_typer + ")('stty size > .screen-size\\r')");
      std::string size;
      if (!eventually([&] {
            std::ifstream in(project / ".screen-size");
            size.assign(std::istreambuf_iterator<char>(in), {});
            return size.find('\n') != std::string::npos;
          }))
        return void(failure = "no terminal size");
      const int rows = std::atoi(size.c_str()), cols = std::atoi(size.c_str() + size.find(' ') + 1);
      std::fprintf(stderr, "the screen's terminal: %d columns, %d rows (the usual stack's page the same)\n", cols, rows);

      // the usual stack, its page in the plain WebKitGTK program
      std::string policy = corvanta::desktop::assets::content_security_policy("NONCE");
      testkit::Program usual("node", {(stack / "usual_stack.mjs").string(), project.string(), std::to_string(cols),
                                      std::to_string(rows), policy});
      const auto listening = usual.wait_for_line("usual stack at ", 30s);
      if (!listening) return void(failure = "the usual stack did not start: " + usual.output());
      const std::string url = listening->substr(listening->find("http://")) + "/batched";
      PeerPage page(session.home().path(), url);
      if (!page.ready()) return void(failure = "the peer's page did not load: " + page.output());
      if (page.run("await window.benchReady; return true;") != "true")
        return void(failure = "the peer's page did not connect: " + page.output());

      const auto timed = [&](const std::string& rows_selector, const std::string& typer) {
        return fmt::format("return await window.benchTimedRun({}, {}, {}, {});", json_text(rows_selector), typer,
                           json_text(kCommand), json_text(kMarker));
      };
      const auto cleared = [&](auto&& run, const std::string& rows_selector, const std::string& typer) {
        run("(" + typer + ")('clear\\r'); return true;");
        return eventually([&] {
          return run(fmt::format("return !document.querySelector({}).textContent.includes({});",
                                 json_text(rows_selector), json_text(kMarker))) == "true";
        });
      };
      const auto in_window = [&](const std::string& body) { return await_js(view, body); };
      const auto in_peer = [&](const std::string& body) { return page.run(body); };
      const std::string peer_typer = "(text) => window.benchType(text)";
      DaemonTerminal own(session.daemon_port(), testkit::read_file(session.home() / ".corvanta" / "daemon.token"),
                         project, cols, rows);
      // round 0 warms both (the file in the page cache, the shells and pages started)
      for (int round = 0; round <= rounds; ++round) {
        const auto by_itself = own.run();
        if (!by_itself) return void(failure = "the daemon's terminal alone never printed the end line");
        std::fprintf(stderr, "round %d, alone: %.0f ms\n", round, *by_itself);
        if (round > 0) alone.push_back(*by_itself);
        for (const auto& [name, run, rows_selector, typer, figures] :
             {std::tuple{"window", std::function<std::string(const std::string&)>(in_window),
                         std::string(".term-pane.focused .xterm-rows"), screen_typer, &window},
              std::tuple{"peer", std::function<std::string(const std::string&)>(in_peer), std::string(".xterm-rows"),
                         peer_typer, &peer}}) {
          if (!cleared(run, rows_selector, typer)) return void(failure = fmt::format("the {} did not clear", name));
          std::this_thread::sleep_for(300ms);
          const auto r = read_run(run(timed(rows_selector, typer)), lines, failure);
          if (!r) return;
          if (!r->fault.empty())
            return void(failure = fmt::format("the {}'s output was not whole in round {}: {}", name, round, r->fault));
          std::fprintf(stderr, "round %d, %s: %.0f ms, %zu lines whole\n", round, name, r->ms, r->lines);
          if (round > 0) figures->push_back(r->ms);
        }
      }
      if (js("window.lostOutput") != "0") failure = "the terminal library dropped output it was handed";
    });
  }
  if (!failure.empty()) return state.SkipWithError(failure.c_str());
  state.counters["window_p50_ms"] = median(window);
  state.counters["peer_p50_ms"] = median(peer);
  state.counters["window_over_peer"] = median(window) / median(peer);
  state.counters["alone_p50_ms"] = median(alone);
  state.counters["lines_checked_each_round"] = static_cast<double>(lines);
  std::fprintf(stderr, "window / peer: %.2fx (goal <= 1.0x)%s\n", median(window) / median(peer),
               median(window) / median(peer) <= 1.0 ? "" : " MISSED");
}
BENCHMARK(BM_TerminalCatInTheWindowAgainstTheUsualStackInWebKit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
