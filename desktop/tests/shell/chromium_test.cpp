// The Connection screen in headless Chromium, served by desktop_bridge_host
// with the real daemon: the page starts the daemon, signs in on its
// WebSocket and pings, driven over the DevTools protocol.
#include <gtest/gtest.h>

#include "chromium_page.h"

namespace corvanta::desktop::shell {
namespace {

using namespace testing;

// Waits for the sign-in, reads what the status line says of it, opens the Connection screen, clicks Ping and waits
// for the answer.
constexpr const char* kScenario = R"PY(
async def scenario(page):
    await signed_in(page)
    # the words a person reads, and the daemon's address in the tooltip
    print("STATUS", await page.value("(() => { const e = document.querySelector('#connection-status');"
                                     " return e.textContent + ' | ' + (e.getAttribute('title') || e.dataset.tip); })()"), flush=True)
    await page.value(nav("connection"))
    await page.value(click("#ping"))
    print("PING", await page.wait_for(text("#connection-answer"), "Pong"), flush=True)
drive(scenario)
)PY";

TEST(Chromium, ConnectionScreenSignsInAndPings) {
  if (auto missing = missing_browser_tools()) GTEST_SKIP() << *missing;
  testkit::TempDir home;
  const std::uint16_t port = testkit::free_port_pair();
  auto host = start_bridge_host(home, {{"CORVANTA_DAEMON_PORT", std::to_string(port)}});
  const auto url = bridge_url(*host);
  ASSERT_TRUE(url) << host->output();

  auto driver = start_driver(home, kScenario, *url);
  auto status = driver->wait_for_line("STATUS", 60s);
  ASSERT_TRUE(status) << driver->output();
  EXPECT_EQ(*status, "STATUS Connected | The daemon at ws://127.0.0.1:" + std::to_string(port));
  auto ping = driver->wait_for_line("PING", 30s);
  ASSERT_TRUE(ping) << driver->output();
  EXPECT_EQ(*ping, "PING Pong");
  driver->wait_exit(30s);

  EXPECT_TRUE(stop_daemon(home, port));
}

}  // namespace
}  // namespace corvanta::desktop::shell
