// The Reviewer screen in headless Chromium, served by desktop_bridge_host,
// with GitHub and the LLM as local stand-ins.
#include <gtest/gtest.h>

#include "chromium_page.h"
#include "corvanta/json/write.h"
#include "corvanta/testkit/http_server.h"

namespace corvanta::desktop::shell {
namespace {

using namespace testing;

constexpr const char* kScenario = R"PY(
async def scenario(page, pr_url):
    await page.wait_for(text("#connection-status"), "signed in")
    await page.value(nav("reviewer"))
    await page.value(f"document.getElementById('reviewer-url').value = {json.dumps(pr_url)};"
                     "document.getElementById('reviewer-run').click()")
    print("TOTALS", await page.wait_for(text("#reviewer-totals"), "findings"), flush=True)
    print("FINDINGS", await page.value("[...document.querySelectorAll('#reviewer-findings strong')].map(e => e.textContent).join('|')"), flush=True)
    print("TAGS", await page.value("document.querySelectorAll('#reviewer-findings b').length"), flush=True)
drive(scenario)
)PY";

TEST(Chromium, ReviewerRunsAReviewAndListsItsFindings) {
  if (auto missing = missing_browser_tools()) GTEST_SKIP() << *missing;
  testkit::TempDir home;
  const std::uint16_t port = testkit::free_port_pair();
  testkit::HttpServer github;
  github.route("GET", "/repos/acme/widget/pulls/7", testkit::HttpResponse::json(200, R"({"head":{"sha":"h7"}})"));
  github.route("GET", "/repos/acme/widget/pulls/7/files",
               testkit::HttpResponse::json(200, R"([{"filename":"a.c","status":"modified","additions":1,"deletions":1,)"
                                                R"("patch":"@@ -1 +1 @@\n-a\n+b"}])"));
  testkit::HttpServer llm;
  std::string body;
  json::Writer w(body);
  w.begin_object().key("content").begin_array().begin_object().field("type", "text");
  w.field("text", R"([{"file_path":"a.c","line_start":1,"line_end":1,"severity":"critical","title":"<b>Bold</b> claim","body_md":"x"}])");
  w.end_object().end_array().key("usage").begin_object().field("input_tokens", 10).field("output_tokens", 2);
  w.end_object().end_object();
  llm.route("POST", "/v1/messages", testkit::HttpResponse::json(200, body));
  auto host = start_bridge_host(home, {{"CORVANTA_DAEMON_PORT", std::to_string(port)},
                                       {"CORVANTA_GITHUB_API_URL", github.url()},
                                       {"ANTHROPIC_BASE_URL", llm.url()},
                                       {"ANTHROPIC_API_KEY", "sk-test"},
                                       {"CORVANTA_GITHUB_PAT", "ghp-test"}});
  const auto url = bridge_url(*host);
  ASSERT_TRUE(url) << host->output();

  auto driver = start_driver(home, kScenario, *url, {"https://github.com/acme/widget/pull/7"});
  auto totals = driver->wait_for_line("TOTALS", 60s);
  ASSERT_TRUE(totals) << driver->output() << host->output();
  EXPECT_EQ(*totals, "TOTALS 1 findings: 1 critical, 0 warnings, 0 nits");
  auto findings = driver->wait_for_line("FINDINGS", 10s);
  ASSERT_TRUE(findings) << driver->output();
  EXPECT_EQ(*findings, "FINDINGS [critical] <b>Bold</b> claim");
  auto tags = driver->wait_for_line("TAGS", 10s);
  ASSERT_TRUE(tags) << driver->output();
  EXPECT_EQ(*tags, "TAGS 0");  // the model's markup stays text
  driver->wait_exit(30s);

  EXPECT_TRUE(stop_daemon(home, port));
}

}  // namespace
}  // namespace corvanta::desktop::shell
