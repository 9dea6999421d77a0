// The Designer and Preview screens in headless Chromium, served by
// desktop_bridge_host with the real daemon and a local page server.
#include <gtest/gtest.h>

#include "chromium_page.h"
#include "corvanta/testkit/http_server.h"

namespace corvanta::desktop::shell {
namespace {

using namespace testing;

// Generates from the pricing template without a token and reads the drawn
// tree and the preview frame's document; then frames the local page and
// reads its console line.
constexpr const char* kScenario = R"PY(
async def scenario(page, project, site):
    await signed_in(page)
    await page.value(nav("Designer"))
    await page.wait_for("String(document.querySelectorAll('#designer-template option').length > 1)", "true")
    await page.value(fill("#designer-project", project))
    await page.value(fill("#designer-prompt", "A pricing page"))
    await page.value(fill("#designer-template", "pricing_page"))
    await page.value(click("#designer-generate"))
    await page.wait_for("String(document.querySelectorAll('#designer-tree .design-node').length > 0)", "true")
    print("NODES", await page.value("document.querySelectorAll('#designer-tree .design-node').length"), flush=True)
    print("TEXT", await page.value("[...document.querySelectorAll('#designer-tree .design-node-text')].map(e => e.textContent).slice(0, 3).join('|')"), flush=True)
    print("PREVIEW", await page.value("(f => [f.sandbox.length, f.srcdoc.includes('<style nonce=\"' + document.querySelector('style[nonce]').nonce + '\">'),"
                                      " f.srcdoc.includes('>Simple, transparent pricing</p>')].join(' '))(document.getElementById('designer-preview'))"), flush=True)
    await page.value(nav("Page preview"))
    await page.wait_for("String(!!document.getElementById('preview-url'))", "true")
    await page.value(fill("#preview-url", site))
    await page.value(click("#preview-show"))
    print("CONSOLE", await page.wait_for(text("#preview-console"), "[log]"), flush=True)
drive(scenario)
)PY";

// The scenario runs in a driver process of its own and reports only by printing lines, each
// opening with a marker word. The test waits for the markers in the order the scenario prints
// them, and a missing one fails with the driver's whole output.
TEST(Chromium, DesignerDrawsATemplateAndPreviewShowsAPageConsole) {
  if (auto missing = missing_browser_tools()) GTEST_SKIP() << *missing;
  // Declared first, so destroyed last, after the host and the driver that are started with it.
  testkit::TempDir home;
  // A pair, because the daemon answers HTTP on the port after the one it is given: both must be
  // free.
  const std::uint16_t port = testkit::free_port_pair();
  testkit::HttpServer site;
  site.route("GET", "/",
             testkit::HttpResponse{200,
                                   {{"Content-Type", "text/html"}},
                                   "<html><head><title>p</title></head><body>"
                                   "<script>console.log('hello from the page', {a: 1})</script></body></html>"});
  auto host = start_bridge_host(home, {{"CORVANTA_DAEMON_PORT", std::to_string(port)}});
  const auto url = bridge_url(*host);
  ASSERT_TRUE(url) << host->output();

  // The two arguments reach the scenario as project and site; the site's port is known only at run
  // time, so the script can't hold it.
  auto driver = start_driver(home, kScenario, *url,
                             {(home / "project").string(), "http://localhost:" + std::to_string(site.port()) + "/"});
  // The longest wait, as it spans the browser's start, the sign-in and the generation. TEXT and
  // PREVIEW are read from the same drawn screen, so they follow quickly.
  auto nodes = driver->wait_for_line("NODES", 60s);
  ASSERT_TRUE(nodes) << driver->output();
  EXPECT_EQ(*nodes, "NODES 7");
  auto text = driver->wait_for_line("TEXT", 10s);
  ASSERT_TRUE(text) << driver->output();
  EXPECT_EQ(*text, "TEXT Simple, transparent pricing|Start for free, scale as you grow.|Starter");
  auto preview = driver->wait_for_line("PREVIEW", 10s);
  ASSERT_TRUE(preview) << driver->output();
  // A srcdoc document inherits its holder's content policy, so under a nonce policy its style
  // applies only with the window's own nonce.
  EXPECT_EQ(*preview, "PREVIEW 0 true true");  // no rights, the window's style nonce, the page drawn
  auto console = driver->wait_for_line("CONSOLE", 40s);
  ASSERT_TRUE(console) << driver->output();
  // The string is shown bare and the object as JSON: {a: 1} becomes {"a":1}, after a space.
  EXPECT_EQ(*console, R"(CONSOLE [log] hello from the page {"a":1})");
  // Lets the browser's side finish before its daemon is stopped.
  driver->wait_exit(30s);

  EXPECT_TRUE(stop_daemon(home, port));
}

}  // namespace
}  // namespace corvanta::desktop::shell
