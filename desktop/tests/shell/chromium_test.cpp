// The Connection screen in headless Chromium, served by desktop_bridge_host
// with the real daemon: the page starts the daemon, signs in on its
// WebSocket and pings, driven over the DevTools protocol.
#include <gtest/gtest.h>

#include <fstream>

#include "corvanta/process/command.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;

bool on_path(const std::string& name) {
  try {
    return process::run(process::Command{"which", {name}}).status.success();
  } catch (const process::Error&) {
    return false;
  }
}

// Opens the page, waits for the sign-in, clicks Ping and waits for the answer.
constexpr const char* kDriver = R"PY(
import asyncio, json, os, subprocess, sys, time, urllib.request
import websockets

url, profile = sys.argv[1], sys.argv[2]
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
            n = 0
            async def call(method, params=None):
                nonlocal n
                n += 1
                await ws.send(json.dumps({"id": n, "method": method, "params": params or {}}))
                while True:
                    m = json.loads(await ws.recv())
                    if m.get("id") == n:
                        return m
            async def text(selector):
                r = await call("Runtime.evaluate", {"expression":
                    f"(document.querySelector({json.dumps(selector)}) || {{}}).textContent || ''", "returnByValue": True})
                return r["result"]["result"].get("value", "")
            async def wait_text(selector, prefix):
                for _ in range(300):
                    t = await text(selector)
                    if t.startswith(prefix):
                        return t
                    await asyncio.sleep(0.1)
                return await text(selector)
            await call("Page.navigate", {"url": url + "/"})
            print("STATUS", await wait_text("#connection-status", "signed in"), flush=True)
            await call("Runtime.evaluate", {"expression": "document.getElementById('ping').click()"})
            print("PING", await wait_text("#connection-answer", "Pong"), flush=True)
    asyncio.run(main())
finally:
    chrome.kill()
    chrome.wait()
)PY";

TEST(Chromium, ConnectionScreenSignsInAndPings) {
  for (const char* tool : {"chromium", "/usr/bin/python3"})
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  testkit::TempDir home;
  const std::uint16_t port = testkit::free_port_pair();
  // the bridge host's start_local_daemon finds the daemon copied beside it
  testkit::Program host(testkit::Program::desktop_path().parent_path() / "desktop_bridge_host", {},
                        {{"HOME", home.path().string()},
                         {"XDG_CONFIG_HOME", (home / "config").string()},
                         {"CORVANTA_DAEMON_PORT", std::to_string(port)}});
  auto line = host.wait_for_line("Bridge host listening on http://127.0.0.1:", 10s);
  ASSERT_TRUE(line) << host.output();
  const std::string url = line->substr(line->rfind(' ') + 1);

  std::ofstream(home / "driver.py") << kDriver;
  testkit::Program driver("/usr/bin/python3", {(home / "driver.py").string(), url, (home / "chrome").string()},
                          {{"HOME", home.path().string()}});
  auto status = driver.wait_for_line("STATUS", 60s);
  ASSERT_TRUE(status) << driver.output();
  EXPECT_EQ(*status, "STATUS signed in at ws://127.0.0.1:" + std::to_string(port));
  auto ping = driver.wait_for_line("PING", 30s);
  ASSERT_TRUE(ping) << driver.output();
  EXPECT_EQ(*ping, "PING Pong");
  driver.wait_exit(30s);

  // the daemon the page started: asked to stop the way the window's close does
  testkit::Program stop("/usr/bin/python3", {"-c", "import urllib.request,sys;"
                                          "r=urllib.request.Request(sys.argv[1],method='POST',headers={'Authorization':'Bearer '+open(sys.argv[2]).read().strip()});"
                                          "print(urllib.request.urlopen(r).read().decode())",
                                    "http://127.0.0.1:" + std::to_string(port + 1) + "/shutdown",
                                    (home / ".corvanta" / "daemon.token").string()});
  EXPECT_TRUE(stop.wait_for_line("Shutting down", 10s)) << stop.output();
}

}  // namespace
}  // namespace corvanta::desktop::shell
