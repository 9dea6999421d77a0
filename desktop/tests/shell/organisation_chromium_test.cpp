// The Organisation and Billing screens in headless Chromium, served by
// desktop_bridge_host, with the billing service stood in for on 127.0.0.1.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "chromium_page.h"
#include "corvanta/database/state_database.h"
#include "corvanta/testkit/http_server.h"

namespace corvanta::desktop::shell {
namespace {

using namespace testing;

// Rotates a key and saves an allow-list on the Organisation screen; on the
// Billing screen reads the plan, lists the invoices and draws a month's usage.
constexpr const char* kScenario = R"PY(
async def scenario(page):
    await page.wait_for(text("#connection-status"), "signed in")
    await page.value(nav("organisation"))
    await page.value("const o = document.getElementById('org-id'); o.value = 'acme'; o.dispatchEvent(new Event('change'));"
                     "document.getElementById('key-rotate').click()")
    compact = lambda t: json.dumps(json.loads(t), separators=(",", ":"))
    print("ROTATED", compact(await page.wait_for(text("#org-answer"), '{\n  "orgId": "acme",\n  "newVersion"')), flush=True)
    await page.value("document.getElementById('allowlist-cidrs').value = '10.0.0.0/8\\n::1/128';"
                     "document.getElementById('allowlist-save').click()")
    print("ALLOWLIST", compact(await page.wait_for(text("#org-answer"), '{\n  "orgId": "acme",\n  "cidrs"')), flush=True)
    await page.value(nav("billing"))
    print("PLAN", await page.wait_for(text("#billing-plan"), "plan"), flush=True)
    await page.value("document.getElementById('billing-invoices-list').click()")
    await page.wait_for("document.querySelectorAll('#billing-invoices li').length", "1")
    print("INVOICE", await page.value(text("#billing-invoices li")), flush=True)
    await page.value("document.getElementById('usage-period').value = '2024-02';"
                     "document.getElementById('usage-show').click()")
    await page.wait_for("document.querySelectorAll('#usage-chart .usage-bar').length", "2")
    print("USAGE", await page.value(text("#usage p")), flush=True)
drive(scenario)
)PY";

TEST(Chromium, OrganisationAndBillingScreensDriveTheirCommands) {
  if (auto missing = missing_browser_tools()) GTEST_SKIP() << *missing;
  testkit::TempDir home;
  const std::uint16_t port = testkit::free_port_pair();
  testkit::HttpServer stripe;
  stripe.route("GET", "/v1/invoices", testkit::HttpResponse::json(200, R"({"has_more":false,"data":[
      {"id":"in_1","amount_paid":1250,"period_start":1,"period_end":2,"status":"paid","invoice_pdf":"https://pdf/in_1"}]})"));
  {
    auto db = database::StateDatabase::open(home / ".corvanta" / "state.db");
    db->transaction([](SQLite::Database& c) {
      c.exec("INSERT INTO org_billing (org_id, plan, status, stripe_customer_id, stripe_subscription_id, updated_at) "
             "VALUES ('acme', 'team', 'active', 'cus_123456789', 'sub_1', 'now')");
      c.exec("INSERT INTO reviewer_usage_events (org_id, review_id, ts, tokens_in, tokens_out, cost_usd_cents) VALUES "
             "('acme', 'r1', '2024-02-01T10:00:00+00:00', 100, 10, 40), "
             "('acme', 'r2', '2024-02-29T23:00:00+00:00', 50, 5, 20)");
    });
  }
  auto host = start_bridge_host(home, {{"CORVANTA_DAEMON_PORT", std::to_string(port)},
                                       {"CORVANTA_STRIPE_API_URL", stripe.url()},
                                       {"STRIPE_SECRET_KEY", "sk_test_chromium"}});
  const auto url = bridge_url(*host);
  ASSERT_TRUE(url) << host->output();
  auto driver = start_driver(home, kScenario, *url);
  struct Expected {
    const char* tag;
    const char* line;
  };
  for (const Expected& e : {
           Expected{"ROTATED", R"(ROTATED {"orgId":"acme","newVersion":2,"rowsRotated":0})"},
           Expected{"ALLOWLIST", R"(ALLOWLIST {"orgId":"acme","cidrs":["10.0.0.0/8","::1/128"]})"},
           Expected{"PLAN", "PLAN plan team (active), customer cus_1234…"},
           Expected{"INVOICE", "INVOICE in_1 · 12.50 · paid PDF"},
           Expected{"USAGE", "USAGE 2024-02-01 to 2024-02-29: 2 reviews, 150 tokens in, 15 out, 0.60 USD"},
       }) {
    auto line = driver->wait_for_line(e.tag, 60s);
    ASSERT_TRUE(line) << e.tag << "\n" << driver->output() << host->output();
    EXPECT_EQ(*line, e.line);
  }
  driver->wait_exit(30s);
  EXPECT_TRUE(stop_daemon(home, port));
}

}  // namespace
}  // namespace corvanta::desktop::shell
