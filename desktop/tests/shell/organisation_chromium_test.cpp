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

// Every step waits on what it needs on the page (the sidebar offers the
// screens only once the daemon said which account is signed in; the screens
// load lazily; each answer arrives in its own time) and fails with what the
// page showed instead, never after a fixed time. The account's profile
// names its organisation, which the Organisation screen takes:
// sign-on saved and tried, a SCIM token copied (on the clipboard, nowhere
// in the page), the region set, an allow-list saved and a bad one refused,
// a key rotated. The Billing screen: the plan, two pages of invoices and a
// PDF asked for, a refused checkout, the portal, the cancellation and a
// month's usage; then the audit log shows what billing recorded.
constexpr const char* kScenario = R"PY(
def button(label, within="main"):
    return (f"[...document.querySelectorAll({json.dumps(within + ' button')})]"
            f".find(b => (b.getAttribute('aria-label') ?? b.textContent) === {json.dumps(label)})")

async def press(page, label, within="main", seconds=60):
    await page.until(f"String(!!{button(label, within)} && !{button(label, within)}.disabled)", "true", seconds)
    await page.value(f"{button(label, within)}.click()")

def rows(selector, first=0):
    return (f"[...document.querySelectorAll({json.dumps(selector + ' tbody tr')})]"
            f".map(r => [...r.cells].slice({first}).map(c => c.textContent).join(' · ')).join(' | ')")

async def scenario(page, origin):
    await page.call("Browser.grantPermissions", {"origin": origin,
                    "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
    await page.call("Emulation.setFocusEmulationEnabled", {"enabled": True})
    # the organisation is the account's: its profile names it
    await press(page, "Account profile", "nav[aria-label=Screens]", 180)
    # the form takes typing once the profile is read
    await page.until("String(!!document.querySelector(\"main input[id$='-org']:enabled\"))", "true")
    await page.value(fill("main input[id$='-org']", "acme"))
    await press(page, "Save the profile")
    await page.until(text("main .ok-text"), "Saved")
    await press(page, "Organisation", "nav[aria-label=Screens]")
    await page.until(text("#org-current"), "Organisation acme")
    print("KEYS", await page.until(text("#key-status"), "No key yet."), flush=True)
    await press(page, "Rotate key")
    await page.until(text("#key-history"), "Rotated")
    print("ROTATED", await page.until(text("#key-status"), "Version 2"), "|", await page.value(rows("#key-history", 1)), flush=True)

    await page.until(text("#allowlist-empty"), "No ranges")
    await page.value(fill("#allowlist-cidrs", "10.0.0.0/8\n::1/128"))
    await press(page, "Save allow-list")
    await page.until(text("section[aria-labelledby=allowlist-head] .ok-text"), "Saved 2")
    print("ALLOWLIST", json.dumps(await page.value("document.getElementById('allowlist-cidrs').value")), flush=True)
    await page.value(fill("#allowlist-cidrs", "10.0.0.0/8\nnot-a-cidr"))
    await press(page, "Save allow-list")
    print("REFUSED", await page.until(text("#allowlist-error"), "Invalid"), flush=True)

    await page.value(fill("#sso-metadata-url", "https://idp.example/sso"))
    await page.value(fill("#sso-entity-id", "urn:acme"))
    await press(page, "Save sign-on settings")
    await page.until(text("#sso-state"), "configured")
    await press(page, "Test sign-in")
    login = await page.until(text("#sso-login-url"), "https://idp.example/sso?SAMLRequest=")
    print("SSO", login[:len("https://idp.example/sso?SAMLRequest=")], "|", await page.until(text("#sso-test-error"), "Command"), flush=True)

    await page.until(text("#scim-events-empty"), "No provisioning events")
    await page.call("Runtime.evaluate", {"expression": f"{button('Copy a new token')}.click()", "userGesture": True})
    note = await page.until(text("section[aria-labelledby=scim-head] .ok-text"), "A new")
    token = await page.value("navigator.clipboard.readText()")
    shown = await page.value(f"document.documentElement.outerHTML.includes({json.dumps(token)})")
    print("SCIM", note, "|", len(token), "hex" if all(c in "0123456789abcdef" for c in token) else "not hex", "| in page:", shown, flush=True)

    await page.value(fill("#residency-region", "eu"))
    await press(page, "Set region")
    print("REGION", await page.until(text("#residency-current"), "current: eu"), flush=True)

    await press(page, "Billing", "nav[aria-label=Screens]")
    plan = "[...document.querySelectorAll('#billing-plan > *')].map(e => e.textContent).join(' ')"
    print("PLAN", await page.until(plan, "team"), flush=True)
    await page.until(rows("#billing-invoices"), "in_2")
    await press(page, "More invoices")
    print("INVOICES", await page.until(rows("#billing-invoices"), "in_2 · 1970-01-01 to 1970-01-01 · 12.50 · paid · PDF | in_1"), flush=True)
    await press(page, "PDF of in_1")
    print("OPENPDF", await page.until(text("#invoice-pdf-error"), "Command"), flush=True)
    await page.value(fill("#billing-tier", "enterprise"))
    await press(page, "Start checkout")
    print("CHECKOUT", await page.until(text("#billing-action-error"), "stripe"), flush=True)
    await press(page, "Open billing portal")
    print("PORTAL", await page.until(text("#billing-action-error"), "Command"), flush=True)
    await press(page, "Cancel subscription")
    await press(page, "Yes, cancel it")
    print("CANCELED", await page.until(text("section[aria-labelledby=plan-head] > .ok-text"), "The subscription"), flush=True)
    await page.value(fill("#usage-period", "2024-02"))
    await press(page, "Show usage")
    print("USAGE", await page.until(text("#usage-summary"), "2024-02-01"), "|", await page.until(rows("#usage-days"), "2024-02-01"), flush=True)

    await press(page, "Organisation", "nav[aria-label=Screens]")
    await page.until("String(!!document.getElementById('audit-from'))", "true")
    await press(page, "Show entries")
    actions = "[...document.querySelectorAll('#audit-rows tbody tr')].map(r => r.cells[3].textContent).join(' ')"
    print("AUDIT", await page.until(actions, "portal.session_created subscription.canceled"), flush=True)
    print("PAGE", "sk_test" in await page.value("document.documentElement.outerHTML"), flush=True)
drive(scenario)
)PY";

TEST(Chromium, OrganisationAndBillingScreensDriveTheirCommands) {
  if (auto missing = missing_browser_tools()) GTEST_SKIP() << *missing;
  testkit::TempDir home;
  const std::uint16_t port = testkit::free_port_pair();
  testkit::HttpServer stripe;
  // two pages: the first ends where the cursor of the second starts
  stripe.route("GET", "/v1/invoices", [](const testkit::HttpRequest& r) {
    if (r.target.find("starting_after=in_2") != std::string::npos)
      return testkit::HttpResponse::json(200, R"({"has_more":false,"data":[
          {"id":"in_1","amount_paid":1250,"period_start":1,"period_end":2,"status":"paid","invoice_pdf":"https://pdf/in_1"}]})");
    if (r.target.find("limit=100") != std::string::npos)
      return testkit::HttpResponse::json(200, R"({"has_more":false,"data":[
          {"id":"in_2","amount_paid":1250,"period_start":1,"period_end":2,"status":"paid","invoice_pdf":"https://pdf/in_2"},
          {"id":"in_1","amount_paid":1250,"period_start":1,"period_end":2,"status":"paid","invoice_pdf":"https://pdf/in_1"}]})");
    return testkit::HttpResponse::json(200, R"({"has_more":true,"data":[
        {"id":"in_2","amount_paid":1250,"period_start":1,"period_end":2,"status":"paid","invoice_pdf":"https://pdf/in_2"}]})");
  });
  stripe.route(
      "POST", "/v1/checkout/sessions",
      testkit::HttpResponse::json(400, R"({"error":{"message":"No such price: 'price_enterprise_placeholder'"}})"));
  stripe.route("POST", "/v1/billing_portal/sessions",
               testkit::HttpResponse::json(200, R"({"url":"https://portal/acme"})"));
  stripe.route("POST", "/v1/subscriptions/sub_1", testkit::HttpResponse::json(200, R"({"id":"sub_1"})"));
  {
    auto db = database::StateDatabase::open(home / ".corvanta" / "state.db");
    db->transaction([](SQLite::Database& c) {
      c.exec(
          "INSERT INTO org_billing (org_id, plan, status, stripe_customer_id, stripe_subscription_id, updated_at) "
          "VALUES ('acme', 'team', 'active', 'cus_123456789', 'sub_1', 'now')");
      c.exec(
          "INSERT INTO reviewer_usage_events (org_id, review_id, ts, tokens_in, tokens_out, cost_usd_cents) VALUES "
          "('acme', 'r1', '2024-02-01T10:00:00+00:00', 100, 10, 40), "
          "('acme', 'r2', '2024-02-29T23:00:00+00:00', 50, 5, 20)");
    });
  }
  auto host = start_bridge_host(home, {{"CORVANTA_DAEMON_PORT", std::to_string(port)},
                                       {"CORVANTA_STRIPE_API_URL", stripe.url()},
                                       {"STRIPE_SECRET_KEY", "sk_test_chromium"}});
  const auto url = bridge_url(*host);
  ASSERT_TRUE(url) << host->output();
  auto driver = start_driver(home, kScenario, *url, {*url});
  struct Expected {
    const char* tag;
    const char* line;
  };
  for (const Expected& e : {
           Expected{"KEYS", "KEYS No key yet."},
           Expected{"ROTATED", "ROTATED Version 2 active, 2 keys held. | 2 · 0"},
           Expected{"ALLOWLIST", R"(ALLOWLIST "10.0.0.0/8\n::1/128")"},
           Expected{"REFUSED", "REFUSED Invalid CIDR: not-a-cidr"},
           Expected{"SSO",
                    "SSO https://idp.example/sso?SAMLRequest= | Command plugin:shell|open is not available on Linux"},
           Expected{"SCIM",
                    "SCIM A new 64-character token is on the clipboard; paste it into the identity provider now. | 64 "
                    "hex | in page: False"},
           Expected{"REGION", "REGION current: eu"},
           Expected{"PLAN", "PLAN team active customer cus_1234…"},
           Expected{"INVOICES",
                    "INVOICES in_2 · 1970-01-01 to 1970-01-01 · 12.50 · paid · PDF | "
                    "in_1 · 1970-01-01 to 1970-01-01 · 12.50 · paid · PDF"},
           Expected{"OPENPDF", "OPENPDF Command plugin:shell|open is not available on Linux"},
           Expected{"CHECKOUT", "CHECKOUT stripe checkout error 400 Bad Request: [redacted]"},
           Expected{"PORTAL", "PORTAL Command plugin:shell|open is not available on Linux"},
           Expected{"CANCELED", "CANCELED The subscription ends with the paid period."},
           Expected{"USAGE",
                    "USAGE 2024-02-01 to 2024-02-29: 2 reviews, 150 tokens in, 15 out, 0.60 USD | "
                    "2024-02-01 · 1 · 0.40 | 2024-02-29 · 1 · 0.20"},
           Expected{"AUDIT", "AUDIT portal.session_created subscription.canceled"},
           Expected{"PAGE", "PAGE False"},
       }) {
    // the first line waits for the daemon's start and sign-in too
    auto line = driver->wait_for_line(e.tag, std::string_view(e.tag) == "KEYS" ? 180s : 90s);
    ASSERT_TRUE(line) << e.tag << "\n" << driver->output() << host->output();
    EXPECT_EQ(*line, e.line);
  }
  driver->wait_exit(30s);
  // what reached the billing service, with the key in each request
  std::vector<std::string> asked;
  for (const auto& r : stripe.requests()) {
    asked.push_back(r.method + " " + r.target.substr(0, r.target.find('?')));
    EXPECT_EQ(r.header("authorization"), "Basic c2tfdGVzdF9jaHJvbWl1bTo=") << r.target;
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /v1/invoices", "GET /v1/invoices", "GET /v1/invoices",
                                             "POST /v1/checkout/sessions", "POST /v1/billing_portal/sessions",
                                             "POST /v1/subscriptions/sub_1"}));
  EXPECT_TRUE(stop_daemon(home, port));
}

}  // namespace
}  // namespace corvanta::desktop::shell
