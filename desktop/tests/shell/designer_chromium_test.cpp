// The Designer and Preview screens in headless Chromium, served by
// desktop_bridge_host with the real daemon and a local page server.
#include <gtest/gtest.h>

#include <fstream>

#include "corvanta/process/command.h"
#include "corvanta/testkit/http_server.h"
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

// Generates from the pricing template without a token and reads the drawn
// tree; then frames the local page and reads its console line.
constexpr const char* kDriver = R"PY(
import asyncio, json, os, subprocess, sys, time, urllib.request
import websockets

url, profile, project, site = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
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
            async def run(js):
                await call("Runtime.evaluate", {"expression": js})
            async def value(js):
                r = await call("Runtime.evaluate", {"expression": js, "returnByValue": True})
                return r["result"]["result"].get("value", "")
            await call("Page.navigate", {"url": url + "/"})
            await wait_text("#connection-status", "signed in")
            await run("[...document.querySelectorAll('nav button')].find(b => b.textContent === 'designer').click()")
            for _ in range(100):
                if await value("document.querySelectorAll('#designer-template option').length") > 1:
                    break
                await asyncio.sleep(0.1)
            await run(f"document.getElementById('designer-project').value = {json.dumps(project)};"
                      "document.getElementById('designer-prompt').value = 'A pricing page';"
                      "document.getElementById('designer-template').value = 'pricing_page';"
                      "document.getElementById('designer-generate').click()")
            for _ in range(100):
                if await value("document.querySelectorAll('#designer-tree .design-node').length") > 0:
                    break
                await asyncio.sleep(0.1)
            print("NODES", await value("document.querySelectorAll('#designer-tree .design-node').length"), flush=True)
            print("TEXT", await value("[...document.querySelectorAll('#designer-tree .design-node-text')].map(e => e.textContent).slice(0, 3).join('|')"), flush=True)
            await run("[...document.querySelectorAll('nav button')].find(b => b.textContent === 'preview').click()")
            await run(f"document.getElementById('preview-url').value = {json.dumps(site)};"
                      "document.getElementById('preview-show').click()")
            print("CONSOLE", await wait_text("#preview-console", "[log]"), flush=True)
    asyncio.run(main())
finally:
    chrome.kill()
    chrome.wait()
)PY";

TEST(Chromium, DesignerDrawsATemplateAndPreviewShowsAPageConsole) {
  for (const char* tool : {"chromium", "/usr/bin/python3"})
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  testkit::TempDir home;
  const std::uint16_t port = testkit::free_port_pair();
  testkit::HttpServer site;
  site.route("GET", "/", testkit::HttpResponse{200, {{"Content-Type", "text/html"}},
                                               "<html><head><title>p</title></head><body>"
                                               "<script>console.log('hello from the page', {a: 1})</script></body></html>"});
  testkit::Program host(testkit::Program::desktop_path().parent_path() / "desktop_bridge_host", {},
                        {{"HOME", home.path().string()},
                         {"XDG_CONFIG_HOME", (home / "config").string()},
                         {"CORVANTA_DAEMON_PORT", std::to_string(port)}});
  auto line = host.wait_for_line("Bridge host listening on http://127.0.0.1:", 10s);
  ASSERT_TRUE(line) << host.output();
  const std::string url = line->substr(line->rfind(' ') + 1);

  std::ofstream(home / "driver.py") << kDriver;
  testkit::Program driver("/usr/bin/python3",
                          {(home / "driver.py").string(), url, (home / "chrome").string(), (home / "project").string(),
                           "http://localhost:" + std::to_string(site.port()) + "/"},
                          {{"HOME", home.path().string()}});
  auto nodes = driver.wait_for_line("NODES", 60s);
  ASSERT_TRUE(nodes) << driver.output();
  EXPECT_EQ(*nodes, "NODES 7");
  auto text = driver.wait_for_line("TEXT", 10s);
  ASSERT_TRUE(text) << driver.output();
  EXPECT_EQ(*text, "TEXT Simple, transparent pricing|Start for free, scale as you grow.|Starter");
  auto console = driver.wait_for_line("CONSOLE", 40s);
  ASSERT_TRUE(console) << driver.output();
  EXPECT_EQ(*console, R"(CONSOLE [log] hello from the page {"a":1})");
  driver.wait_exit(30s);

  testkit::Program stop("/usr/bin/python3", {"-c", "import urllib.request,sys;"
                                          "r=urllib.request.Request(sys.argv[1],method='POST',headers={'Authorization':'Bearer '+open(sys.argv[2]).read().strip()});"
                                          "print(urllib.request.urlopen(r).read().decode())",
                                    "http://127.0.0.1:" + std::to_string(port + 1) + "/shutdown",
                                    (home / ".corvanta" / "daemon.token").string()});
  EXPECT_TRUE(stop.wait_for_line("Shutting down", 10s)) << stop.output();
}

}  // namespace
}  // namespace corvanta::desktop::shell
