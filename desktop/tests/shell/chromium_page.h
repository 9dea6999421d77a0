#pragma once
// What the headless-Chromium tests share: the page driver's start (Chromium
// on a fresh profile, its first page reached over the DevTools protocol),
// the bridge host that serves the front end, and the daemon's stop.
//
//   auto host = start_bridge_host(home, {{"CORVANTA_DAEMON_PORT", "..."}});
//   auto url = bridge_url(*host);
//   auto driver = start_driver(home, R"PY(
//   async def scenario(page):
//       await signed_in(page)
//       print("STATUS", await page.value(text("#connection-status")), flush=True)
//   drive(scenario)
//   )PY", *url);

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/process/command.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::shell::testing {

using namespace std::chrono_literals;

inline bool on_path(const std::string& name) {
  try {
    return process::run(process::Command{"which", {name}}).status.success();
  } catch (const process::Error&) {
    return false;
  }
}

// The driver's first lines. A test's script defines `async def
// scenario(page, *args)` and calls `drive(scenario)`: the page is open on
// the address argv[1] by then, and args are the driver's further arguments.
// `page.call` sends one DevTools command, `page.value` evaluates (promises
// awaited; an expression that throws ends the scenario with its error),
// `page.wait_for` waits up to 30 s for an expression's text to begin with a
// prefix (an expression that throws meanwhile is read again), `page.until`
// likewise for at least `seconds` and then ends the scenario with what it
// read instead of going on; `await signed_in(page)` waits so for the sign-in;
// `text(selector)`, `nav(screen)` (a sidebar
// entry, clicked once it is there), `click(selector)` (likewise, the first
// element it matches) and `fill(selector, value)` (a typed or
// chosen value, as the page's controlled fields and lists hear it) make
// expressions.
inline constexpr const char* kDevToolsDriver = R"PY(
import asyncio, json, os, subprocess, sys, time, urllib.request
import websockets

class Page:
    def __init__(self, ws):
        self.ws, self.n = ws, 0
    async def call(self, method, params=None):
        self.n += 1
        n = self.n
        await self.ws.send(json.dumps({"id": n, "method": method, "params": params or {}}))
        while True:
            m = json.loads(await self.ws.recv())
            if m.get("id") == n:
                return m
    async def value(self, expr):
        r = await self.call("Runtime.evaluate", {"expression": expr, "returnByValue": True, "awaitPromise": True})
        if "error" in r or "exceptionDetails" in r.get("result", {}):
            # a step that threw stops the scenario here, with the page's own words
            raise RuntimeError(f"{expr}\n-> {r.get('error') or r['result']['exceptionDetails']}")
        return r["result"]["result"].get("value", "")
    async def wait_for(self, expr, prefix):
        for _ in range(300):
            try:
                t = str(await self.value(expr))
            except RuntimeError:
                t = ""  # what it reads may not be on the page yet
            if t.startswith(prefix):
                return t
            await asyncio.sleep(0.1)
        t = str(await self.value(expr))
        # said where a test that fails later can show it
        print("WAITED 30 s FOR", repr(prefix), "IN", expr[:120], "READING", repr(t[:200]), file=sys.stderr, flush=True)
        return t
    async def until(self, expr, prefix, seconds=60):
        deadline = time.monotonic() + seconds
        while True:
            t = await self.wait_for(expr, prefix)
            if t.startswith(prefix):
                return t
            if time.monotonic() > deadline:
                raise RuntimeError(f"{expr} still reads {t!r}, not {prefix!r}")

def connection_state():
    # the state of the window's connection (data-state of the status line's
    # connection), whatever words the line says it in
    return "(document.querySelector('#connection-status') || {dataset: {}}).dataset.state || ''"

async def signed_in(page):
    # once the page started the daemon and signed in; ends the scenario
    # with the state it read when it did not within 60 s
    return await page.until(connection_state(), "signed-in")

def text(selector):
    return f"(document.querySelector({json.dumps(selector)}) || {{}}).textContent || ''"

def nav(screen):
    # the sidebar's entries come with the page's first render: waited for up to 30 s
    return ("new Promise((done, fail) => { const end = Date.now() + 30000; const go = () => {"
            f" const b = [...document.querySelectorAll('nav button')].find(b => b.textContent === {json.dumps(screen)});"
            " if (b) { b.click(); done(true); }"
            f" else if (Date.now() > end) fail(new Error('no sidebar entry ' + {json.dumps(screen)}));"
            " else setTimeout(go, 50); }; go(); })")

def click(selector):
    # a lazily loaded screen draws its controls a moment after its entry is clicked: waited for up to 30 s
    return ("new Promise((done, fail) => { const end = Date.now() + 30000; const go = () => {"
            f" const e = document.querySelector({json.dumps(selector)});"
            " if (e) { e.click(); done(true); }"
            f" else if (Date.now() > end) fail(new Error('nothing on the page matches ' + {json.dumps(selector)}));"
            " else setTimeout(go, 50); }; go(); })")

def fill(selector, value):
    return (f"(() => {{ const e = document.querySelector({json.dumps(selector)});"
            " const p = e instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype"
            " : e instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;"
            f" Object.getOwnPropertyDescriptor(p, 'value').set.call(e, {json.dumps(value)});"
            " e.dispatchEvent(new Event('input', {bubbles: true})); e.dispatchEvent(new Event('change', {bubbles: true})); })()")

def drive(scenario):
    url, profile, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    chrome = subprocess.Popen(["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                               f"--user-data-dir={profile}", "--remote-debugging-port=0", "about:blank"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        for _ in range(300):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.1)
        port = open(port_file).read().split()[0]
        pages = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list"))
        target = next(p for p in pages if p["type"] == "page")["webSocketDebuggerUrl"]

        async def main():
            async with websockets.connect(target, max_size=None) as ws:
                page = Page(ws)
                await page.call("Page.navigate", {"url": url + "/"})
                await scenario(page, *args)
        asyncio.run(main())
    finally:
        chrome.kill()
        chrome.wait()
)PY";

// Why the test cannot run here, or nothing.
inline std::optional<std::string> missing_browser_tools() {
  for (const char* tool : {"chromium", "/usr/bin/python3"}) {
    if (!on_path(tool)) return std::string(tool) + " is not installed (scripts/setup installs it)";
  }
  return std::nullopt;
}

// desktop_bridge_host with `home` as its home and configuration folder,
// and `env` on top; it finds the daemon copied beside it.
inline std::unique_ptr<testkit::Program> start_bridge_host(const testkit::TempDir& home,
                                                           std::map<std::string, std::string> env) {
  env.emplace("HOME", home.path().string());
  env.emplace("XDG_CONFIG_HOME", (home / "config").string());
  return std::make_unique<testkit::Program>(testkit::Program::desktop_path().parent_path() / "desktop_bridge_host",
                                            std::vector<std::string>{}, std::move(env));
}

// The address the bridge host serves the front end on, once it listens.
inline std::optional<std::string> bridge_url(testkit::Program& host) {
  auto line = host.wait_for_line("Bridge host listening on http://127.0.0.1:", 10s);
  if (!line) return std::nullopt;
  return line->substr(line->rfind(' ') + 1);
}

// The driver: kDevToolsDriver and the test's `script`, run on the page at
// `url` with a Chromium profile in `home`; `args` reach the scenario.
inline std::unique_ptr<testkit::Program> start_driver(const testkit::TempDir& home, const std::string& script,
                                                      const std::string& url, const std::vector<std::string>& args = {}) {
  testkit::write_file(home / "driver.py", std::string(kDevToolsDriver) + script);
  std::vector<std::string> argv = {(home / "driver.py").string(), url, (home / "chrome").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<testkit::Program>("/usr/bin/python3", std::move(argv),
                                            std::map<std::string, std::string>{{"HOME", home.path().string()}});
}

// Asks the daemon the page started (WebSocket port `port`) to stop, the way
// the window's close does; true once it says so.
inline bool stop_daemon(const testkit::TempDir& home, std::uint16_t port) {
  testkit::Program stop(
      "/usr/bin/python3",
      {"-c",
       "import urllib.request,sys;"
       "r=urllib.request.Request(sys.argv[1],method='POST',headers={'Authorization':'Bearer '+open(sys.argv[2]).read().strip()});"
       "print(urllib.request.urlopen(r).read().decode())",
       "http://127.0.0.1:" + std::to_string(port + 1) + "/shutdown", (home / ".corvanta" / "daemon.token").string()});
  return stop.wait_for_line("Shutting down", 10s).has_value();
}

}  // namespace corvanta::desktop::shell::testing
