// The Jobs screen in headless Chromium, served by desktop_bridge_host: a
// review run on the Reviewer screen is listed, opened with its finding,
// the finding posted to the GitHub stand-in, and the job cancelled.
#include <gtest/gtest.h>

#include "chromium_page.h"
#include "review_stand_ins.h"

namespace corvanta::desktop::shell {
namespace {

using namespace testing;

// Walks one job through its states, printing a tagged line after each. The waits between clicks
// carry the order: the Jobs tab is opened only once the totals show, and the post button is
// clicked only once choosing the finding has enabled it.
constexpr const char* kScenario = R"PY(
async def scenario(page, pr_url):
    await signed_in(page)
    await page.value(nav("Code reviewer"))
    await page.wait_for("String(!!document.getElementById('reviewer-url'))", "true")
    await page.value(fill("#reviewer-url", pr_url))
    await page.value(click("#reviewer-run"))
    await page.wait_for(text("#reviewer-totals"), "1 finding:")
    await page.value(click("#reviewer-tab-jobs"))
    print("ROW", await page.wait_for(text(".jobs-row"), "acme/widget#7"), flush=True)
    await page.value(click(".jobs-open"))
    await page.wait_for(text(".reviewer-job .reviewer-finding strong"), "<")
    print("FINDING", await page.value("(f => f.dataset.severity + ' ' + f.querySelector('strong').textContent)(document.querySelector('.reviewer-job .reviewer-finding'))"), flush=True)
    await page.value(click(".reviewer-job .reviewer-choose"))
    await page.wait_for("String(!document.querySelector('.reviewer-job .reviewer-post').disabled)", "true")
    await page.value(click(".reviewer-job .reviewer-post"))
    print("POSTED", await page.wait_for(text(".reviewer-job .reviewer-note"), "Posted"), flush=True)
    await page.value(click(".jobs-cancel"))
    print("CANCELLED", await page.wait_for(text(".jobs-row .jobs-status"), "cancelled"), flush=True)
drive(scenario)
)PY";

TEST(Chromium, JobsListsAReviewPostsItsChosenFindingAndCancelsIt) {
  if (auto missing = missing_browser_tools()) GTEST_SKIP() << *missing;
  testkit::TempDir home;
  const std::uint16_t port = testkit::free_port_pair();
  // The script waits for "<" in the finding's title, so this markup must reach the page as text;
  // parsed as HTML, the title would read "Slow loop" and that wait would not be met.
  ReviewStandIns stand_ins(R"({"file_path":"a.c","line_start":1,"line_end":1,)"
                           R"("severity":"warning","title":"<i>Slow</i> loop","body_md":"x"})");
  // ReviewStandIns routes only the two GETs a review needs. Posting a finding needs this route as
  // well, added before the host starts.
  stand_ins.github.route("POST", "/repos/acme/widget/pulls/7/comments",
                         testkit::HttpResponse::json(201, R"({"id":555})"));
  auto host = start_bridge_host(home, stand_ins.env(port));
  const auto url = bridge_url(*host);
  ASSERT_TRUE(url) << host->output();

  auto driver = start_driver(home, kScenario, *url, {"https://github.com/acme/widget/pull/7"});
  auto row = driver->wait_for_line("ROW", 60s);
  ASSERT_TRUE(row) << driver->output() << host->output();
  // A prefix check: textContent joins the row's cells without a space, so the name "acme/widget#7"
  // runs straight into the status "completed", and whatever the row holds after that is left open.
  EXPECT_EQ(row->rfind("ROW acme/widget#7completed", 0), 0u) << *row;
  auto finding = driver->wait_for_line("FINDING", 10s);
  ASSERT_TRUE(finding) << driver->output();
  EXPECT_EQ(*finding, "FINDING warning <i>Slow</i> loop");
  auto posted = driver->wait_for_line("POSTED", 10s);
  ASSERT_TRUE(posted) << driver->output() << host->output();
  EXPECT_EQ(*posted, "POSTED Posted 1 of 1 to the pull request.");
  auto cancelled = driver->wait_for_line("CANCELLED", 10s);
  ASSERT_TRUE(cancelled) << driver->output() << host->output();
  // The job had already completed when its row was read, so this expects cancelling to change the
  // status of a finished job too.
  EXPECT_EQ(*cancelled, "CANCELLED cancelled");
  driver->wait_exit(30s);

  std::size_t comments = 0;
  for (const auto& r : stand_ins.github.requests()) comments += r.method == "POST" ? 1 : 0;
  EXPECT_EQ(comments, 1u);
  EXPECT_TRUE(stop_daemon(home, port));
}

}  // namespace
}  // namespace corvanta::desktop::shell
