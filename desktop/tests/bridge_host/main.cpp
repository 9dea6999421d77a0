// desktop_bridge_host [--port N] [--kept-screen-folder DIR]: the front end
// in any browser, for tests.
// Serves the asset table on 127.0.0.1 as the window serves it (the same
// headers and content security policy) with a window.__corvanta shim that
// the page loads first as GET /bridge-shim.js (as does the front end's
// development server, which proxies to this host), answers POST /invoke {"cmd","args"}
// through the real dispatcher with {"ok":value} or {"error":"text"} (the
// framework's "plugin:" commands under the permission tables, with no
// window system: no dialog), and sends the program's events on GET /events
// as "event: <name>" / "data: <json>" frames. With a kept-screen folder, a
// page takes the picture of the screen kept there as the window's page takes
// the one in its data folder (through the same gate, the file then removed).
#include <signal.h>

#include <fmt/format.h>

#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <string>

#include "app/dispatch.h"
#include "app/plugins.h"
#include "assets/assets.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/testkit/http_server.h"

namespace {

using namespace corvanta;
using testkit::HttpResponse;

constexpr const char* kShim = R"JS((() => {
  const listeners = new Map();
  const events = new EventSource("/events");
  const deliver = (name, data) => { for (const fn of listeners.get(name) || []) fn(data); };
  window.__corvanta = Object.freeze({
    async invoke(cmd, args) {
      const r = await fetch("/invoke", { method: "POST", headers: { "Content-Type": "application/json" },
                                         body: JSON.stringify({ cmd, args: args === undefined ? {} : args }) });
      const answer = await r.json();
      if ("ok" in answer) return answer.ok;
      throw answer.error;
    },
    listen(name, fn) {
      if (!listeners.has(name)) {
        listeners.set(name, new Set());
        events.addEventListener(name, (e) => deliver(name, JSON.parse(e.data)));
      }
      listeners.get(name).add(fn);
      return () => listeners.get(name).delete(fn);
    },
  });
})();
)JS";

// Events go to every open /events stream; window operations have no window here.
class BridgeHandle : public desktop::app::AppHandle {
 public:
  // Queued, not written here: an invoke's handler holds the server's one io
  // thread until its command answers, and a command's events must not wait
  // for that thread.
  bool emit(std::string_view event, std::string_view payload_json) override {
    std::string frame = "event: " + std::string(event) + "\ndata: " + std::string(payload_json) + "\n\n";
    std::lock_guard lock(mu_);
    for (auto& q : queues_) q.frames.push_back(frame);
    cv_.notify_all();
    return true;
  }
  bool has_window(std::string_view label) override { return label == desktop::app::kMainWindow; }
  void show_window(std::string_view) override {}
  void focus_window(std::string_view) override {}
  void unminimize_window(std::string_view) override {}
  bool close_window(std::string_view) override { return false; }
  std::string build_window(const desktop::app::WindowSpec&) override { return "no windows in the bridge host"; }
  void exit(int) override {}

  void serve(testkit::HttpStream& stream) {
    std::unique_lock lock(mu_);
    auto& mine = queues_.emplace_back();
    // comments keep the stream alive and tell when the browser has gone
    std::deque<std::string> out{": keep-alive\n\n"};
    for (;;) {
      lock.unlock();
      bool open = true;
      for (const auto& frame : out) open = open && stream.send(frame);
      out.clear();
      lock.lock();
      if (!open) break;
      if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !mine.frames.empty(); }))
        out.push_back(": keep-alive\n\n");
      out.insert(out.end(), mine.frames.begin(), mine.frames.end());
      mine.frames.clear();
    }
    queues_.remove_if([&](const Queue& q) { return &q == &mine; });
  }

 private:
  struct Queue {
    std::deque<std::string> frames;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Queue> queues_;
};

}  // namespace

int main(int argc, char** argv) {
  // blocked before any thread starts, so that every thread inherits the
  // mask and the end is taken here by sigwait
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::uint16_t port = 0;
  std::string kept_folder;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--port") port = static_cast<std::uint16_t>(std::stoul(argv[i + 1]));
    if (std::string_view(argv[i]) == "--kept-screen-folder") kept_folder = argv[i + 1];
  }
  BridgeHandle handle;
  runtime::BlockingPool pool;
  desktop::app::ManagedState state;
  desktop::app::Dispatcher dispatcher(handle, state,
                                      [&pool](std::function<void()> job) { pool.submit(std::move(job)); });
  // the framework's namespaced commands under the permission tables, as
  // the page of window "main" calls them; with no window system here, the
  // page falls back to what it does without one (a typed folder path)
  desktop::app::PluginCommands plugins(
      handle, {},
      [](std::string ns, std::string command, std::string, desktop::app::Responder done) {
        if (ns != "dialog") return done({false, "no window outside the desktop window"});
        done({false, fmt::format("no {} dialog outside the desktop window", command == "open" ? "folder" : command)});
      },
      [&pool](std::function<void()> job) { pool.submit(std::move(job)); });
  testkit::HttpServer server(port);

  server.route("POST", "/invoke", [&](const testkit::HttpRequest& req) {
    auto body = json::parse(req.body);
    const json::Value* cmd = body && body->is_object() ? body->find("cmd") : nullptr;
    if (cmd == nullptr || !cmd->is_string())
      return HttpResponse::json(400, R"({"error":"expected {\"cmd\",\"args\"}"})");
    const json::Value* args = body->find("args");
    std::promise<desktop::app::Reply> answered;
    auto reply = answered.get_future();
    auto respond = [&answered](desktop::app::Reply r) { answered.set_value(std::move(r)); };
    const std::string args_json = args ? json::to_string(*args) : "{}";
    if (cmd->as_string().starts_with("plugin:"))
      plugins.invoke(
          cmd->as_string(), args_json,
          desktop::app::Caller{std::string(desktop::app::kMainWindow), std::string(desktop::app::kAppOrigin)}, respond);
    else
      dispatcher.invoke(cmd->as_string(), args_json, respond);
    auto r = reply.get();
    std::string out = r.ok ? "{\"ok\":" + r.text + "}" : "{\"error\":";
    if (!r.ok) {
      json::write_string(out, r.text);
      out += "}";
    }
    return HttpResponse::json(200, out);
  });
  server.route_stream("GET", "/events", {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}},
                      [&](const testkit::HttpRequest&, testkit::HttpStream& s) { handle.serve(s); });
  server.route("GET", "/bridge-shim.js", HttpResponse{200, {{"Content-Type", "text/javascript"}}, kShim});
  // the window's own answer, its headers and content policy included; the
  // shim goes in as a file of the page's own origin, which the policy's
  // script-src admits as it admits the page's modules
  server.route_prefix("GET", "/", [kept_folder](const testkit::HttpRequest& req) {
    desktop::assets::PictureSource picture;
    if (!kept_folder.empty()) picture = [&] { return desktop::assets::take_kept_screen(kept_folder); };
    auto served = desktop::assets::answer(req.path, picture);
    if (served.key.ends_with(".html")) {
      auto at = served.body.find("<script");
      served.body.insert(at == std::string::npos ? 0 : at, "<script src=\"/bridge-shim.js\"></script>\n");
    }
    return HttpResponse{200, std::move(served.headers), std::move(served.body)};
  });

  // the page is served from here, so the daemon the host starts admits
  // this origin beside the window's
  ::setenv("CORVANTA_WS_ORIGINS", server.url().c_str(), 1);
  std::printf("Bridge host listening on %s\n", server.url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  // a stand-in with nothing to save: the open event streams would hold up
  // an orderly stop
  std::fflush(stdout);
  std::_Exit(0);
}
