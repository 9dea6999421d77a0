// The Reviewer screen in headless Chromium, served by desktop_bridge_host,
// with GitHub and the LLM as local stand-ins.
#include <gtest/gtest.h>

#include "chromium_page.h"
#include "review_stand_ins.h"

namespace corvanta::desktop::shell {
namespace {

using namespace testing;

// Prints tagged lines that the test below waits for by tag; each is flushed so that it can be read
// while the script still runs. The wait for "1 finding:" comes first, so the list and the tag
// count are read from a finished review.
constexpr const char* kScenario = R"PY(
async def scenario(page, pr_url):
    await signed_in(page)
    await page.value(nav("Code reviewer"))
    await page.wait_for("String(!!document.getElementById('reviewer-url'))", "true")
    await page.value(fill("#reviewer-url", pr_url))
    await page.value(click("#reviewer-run"))
    print("TOTALS", await page.wait_for(text("#reviewer-totals"), "1 finding:"), flush=True)
    print("FINDINGS", await page.value("[...document.querySelectorAll('.reviewer-finding')].map(e => e.dataset.severity + ' ' + e.querySelector('strong').textContent).join('|')"), flush=True)
    print("TAGS", await page.value("document.querySelectorAll('.reviewer-finding b').length"), flush=True)
drive(scenario)
)PY";

TEST(Chromium, ReviewerRunsAReviewAndListsItsFindings) {
  if (auto missing = missing_browser_tools()) GTEST_SKIP() << *missing;
  testkit::TempDir home;
  const std::uint16_t port = testkit::free_port_pair();
  // The title carries markup on purpose: shown as text, its `strong` reads "<b>Bold</b> claim";
  // parsed as HTML it would read "Bold claim" and TAGS would be 1.
  ReviewStandIns stand_ins(R"({"file_path":"a.c","line_start":1,"line_end":1,)"
                           R"("severity":"critical","title":"<b>Bold</b> claim","body_md":"x"})");
  auto host = start_bridge_host(home, stand_ins.env(port));
  const auto url = bridge_url(*host);
  ASSERT_TRUE(url) << host->output();

  auto driver = start_driver(home, kScenario, *url, {"https://github.com/acme/widget/pull/7"});
  // Nothing is printed before TOTALS, so this longer wait spans sign-in and the whole review.
  auto totals = driver->wait_for_line("TOTALS", 60s);
  ASSERT_TRUE(totals) << driver->output() << host->output();
  EXPECT_EQ(*totals, "TOTALS 1 finding: 1 critical, 0 warnings, 0 nits");
  auto findings = driver->wait_for_line("FINDINGS", 10s);
  ASSERT_TRUE(findings) << driver->output();
  EXPECT_EQ(*findings, "FINDINGS critical <b>Bold</b> claim");
  auto tags = driver->wait_for_line("TAGS", 10s);
  ASSERT_TRUE(tags) << driver->output();
  EXPECT_EQ(*tags, "TAGS 0");  // the model's markup stays text
  driver->wait_exit(30s);

  EXPECT_TRUE(stop_daemon(home, port));
}

}  // namespace
}  // namespace corvanta::desktop::shell
