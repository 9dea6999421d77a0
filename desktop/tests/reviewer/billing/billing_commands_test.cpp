#include "reviewer/billing/billing_commands.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "../../app/command_call.h"
#include "billing/stripe.h"
#include "corvanta/database/state_database.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/log/log.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::reviewer::billing {
namespace {

using app::CommandHarness;
using app::Reply;
using testkit::HttpResponse;

TEST(SanitizeBillingError, HidesSecretsAndCutsLongTexts) {
  struct Case {
    std::string text, expected;
  };
  const std::string credentials = "billing operation failed (credentials error)";
  const Case cases[] = {
      {"stripe invoices error 402 Payment Required", "stripe invoices error 402 Payment Required"},
      {"Invalid API Key provided: sk_test_123", credentials},
      {"database disk image is malformed", "database disk image is malformed"},
      {"disk_full", credentials},  // "sk_" inside another word
      {"SK_upper", "SK_upper"},
      {"whsec_abc", credentials},
      {"whsec", "whsec"},
      {std::string(500, 'x'), std::string(200, 'x')},
      {std::string(199, 'y') + "ééé", std::string(199, 'y') + "é"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_billing_error(c.text), c.expected) << c.text;
}

// The billing commands through the real dispatcher, in a home of their own,
// with the billing service stood in for on 127.0.0.1.
struct Billing : ::testing::Test {
  testkit::TestHome home;
  testkit::HttpServer stripe;
  testkit::ScopedEnv base{desktop::billing::stripe::kStripeApiUrlVariable, stripe.url()};
  testkit::ScopedEnv key{"STRIPE_SECRET_KEY", "sk_test_k"};
  CommandHarness h;

  std::shared_ptr<database::StateDatabase> db() {
    return database::StateDatabase::open(home.home() / ".corvanta" / "state.db");
  }
  void billing_row(const std::string& org, const char* customer, const char* plan = "team") {
    db()->transaction([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO org_billing (org_id, plan, status, stripe_customer_id, "
                          "stripe_subscription_id, updated_at) VALUES (?1, ?2, 'past_due', ?3, 'sub_9', 'now')");
      q.bind(1, org);
      q.bind(2, plan);
      customer ? q.bind(3, customer) : q.bind(3);
      q.exec();
    });
  }
  std::string ok(std::string_view name, std::string_view args) {
    Reply r = h.call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.text;
    return r.text;
  }
  std::string err(std::string_view name, std::string_view args) {
    Reply r = h.call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args << ": " << r.text;
    return r.text;
  }
};

TEST_F(Billing, ChecksComeFirstAndTouchNothing) {
  struct Case {
    const char* name;
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {"reviewer_get_billing_info", R"({"orgId":""})", "org_id must not be empty"},
      {"reviewer_start_checkout", R"({"orgId":"","tier":""})", "org_id must not be empty"},
      {"reviewer_start_checkout", R"({"orgId":"o","tier":""})", "tier must not be empty"},
      {"reviewer_list_invoices", R"({"orgId":"","limit":5})", "org_id must not be empty"},
      {"reviewer_download_invoice", R"({"orgId":"o","invoiceId":""})", "invoice_id must not be empty"},
      {"reviewer_cancel_subscription", R"({"orgId":""})", "org_id must not be empty"},
      {"reviewer_stripe_portal", R"({"orgId":""})", "org_id must not be empty"},
      {"reviewer_list_invoices", R"({"orgId":"o","limit":4294967296})",
       "invalid args `limit` for command `reviewer_list_invoices`: invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(c.name, c.args), c.text) << c.name << " " << c.args;
  EXPECT_FALSE(std::filesystem::exists(home.home() / ".corvanta" / "state.db"));
  EXPECT_EQ(stripe.request_count(), 0u);
}

TEST_F(Billing, PlanComesFromTheOrganisationsRow) {
  billing_row("long", "cus_ABCDEFGHIJ");
  billing_row("short", "cus_1");
  billing_row("empty", "");
  billing_row("none", nullptr);
  struct Case {
    const char* org;
    const char* answer;
  };
  const Case cases[] = {
      {"nobody", R"({"plan":"free","status":"active","stripeCustomerIdPrefix":null})"},
      {"long", R"({"plan":"team","status":"past_due","stripeCustomerIdPrefix":"cus_ABCD"})"},
      {"short", R"({"plan":"team","status":"past_due","stripeCustomerIdPrefix":"cus_1"})"},
      {"empty", R"({"plan":"team","status":"past_due","stripeCustomerIdPrefix":null})"},
      {"none", R"({"plan":"team","status":"past_due","stripeCustomerIdPrefix":null})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ok("reviewer_get_billing_info", std::string(R"({"orgId":")") + c.org + "\"}"), c.answer) << c.org;
  EXPECT_EQ(stripe.request_count(), 0u);
}

TEST_F(Billing, CheckoutReturnsTheSessionAddressAndBuildsTheReturnAddresses) {
  stripe.route("POST", "/v1/checkout/sessions",
               HttpResponse::json(200, R"({"id":"cs_1","url":"https://checkout/cs_1"})"));
  EXPECT_EQ(ok("reviewer_start_checkout", R"({"orgId":"o&x","tier":"starter"})"),
            R"({"checkoutUrl":"https://checkout/cs_1","plan":"starter"})");
  EXPECT_EQ(err("reviewer_start_checkout", R"({"orgId":"o","tier":"gold"})"), "unknown plan: gold");
  ASSERT_EQ(stripe.request_count(), 1u);
  EXPECT_NE(stripe.requests()[0].body.find("success_url=" +
                                           http::query_value("corvanta://billing-success?org_id=o%26x&tier=starter")),
            std::string::npos)
      << stripe.requests()[0].body;
}

TEST_F(Billing, InvoicesArePagedWithABoundedLimit) {
  billing_row("o", "cus_1");
  stripe.route("GET", "/v1/invoices", HttpResponse::json(200, R"({"has_more":false,"data":[
      {"id":"in_1","amount_paid":500,"period_start":1,"period_end":2,"status":"paid","invoice_pdf":"https://pdf/in_1"},
      {"id":"in_2","amount_paid":700,"period_start":3,"period_end":4,"status":"open"}]})"));
  EXPECT_EQ(ok("reviewer_list_invoices", R"({"orgId":"o"})"),
            R"({"invoices":[{"id":"in_1","amountPaidCents":500,"periodStart":1,"periodEnd":2,"status":"paid",)"
            R"("pdfUrl":"https://pdf/in_1"},{"id":"in_2","amountPaidCents":700,"periodStart":3,"periodEnd":4,)"
            R"("status":"open","pdfUrl":null}],"hasMore":false})");
  ok("reviewer_list_invoices", R"({"orgId":"o","limit":500,"cursor":"in_1"})");
  ok("reviewer_list_invoices", R"({"orgId":"o","limit":0})");
  EXPECT_EQ(ok("reviewer_download_invoice", R"({"orgId":"o","invoiceId":"in_1"})"), R"("https://pdf/in_1")");
  EXPECT_EQ(err("reviewer_download_invoice", R"({"orgId":"o","invoiceId":"in_2"})"),
            "no PDF available for this invoice");
  EXPECT_EQ(err("reviewer_download_invoice", R"({"orgId":"o","invoiceId":"in_3"})"), "invoice not found");
  const auto requests = stripe.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].target, "/v1/invoices?customer=cus_1&limit=10");
  EXPECT_EQ(requests[1].target, "/v1/invoices?customer=cus_1&limit=100&starting_after=in_1");
  EXPECT_EQ(requests[2].target, "/v1/invoices?customer=cus_1&limit=0");
  EXPECT_EQ(requests[3].target, "/v1/invoices?customer=cus_1&limit=100");
}

TEST_F(Billing, CancelAndPortalRecordAuditRows) {
  billing_row("o", "cus_1");
  stripe.route("POST", "/v1/subscriptions/sub_9", HttpResponse::json(200, "{}"));
  stripe.route("POST", "/v1/billing_portal/sessions", HttpResponse::json(200, R"({"url":"https://portal/1"})"));
  log::init("corvanta_desktop=info");
  testkit::LogCapture logs;
  EXPECT_EQ(ok("reviewer_cancel_subscription", R"({"orgId":"o"})"), R"({"canceled":true})");
  EXPECT_EQ(ok("reviewer_create_billing_portal", R"({"orgId":"o"})"), R"({"portalUrl":"https://portal/1"})");
  EXPECT_EQ(ok("reviewer_stripe_portal", R"({"orgId":"o"})"), R"({"portalUrl":"https://portal/1"})");
  EXPECT_EQ(logs.count("reviewer::billing", "reviewer_create_billing_portal org_id=o"), 2u);
  EXPECT_FALSE(logs.contains("sk_test_k"));
  std::vector<std::string> actions;
  db()->transaction([&](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT action FROM reviewer_audit_log WHERE org_id = 'o' ORDER BY seq");
    while (q.executeStep()) actions.push_back(q.getColumn(0).getString());
  });
  EXPECT_EQ(actions,
            (std::vector<std::string>{"subscription.canceled", "portal.session_created", "portal.session_created"}));
  // the service refuses: the status, never the key
  testkit::ScopedEnv other_key{"STRIPE_SECRET_KEY", "sk_live_zzz"};
  stripe.route("POST", "/v1/subscriptions/sub_9", HttpResponse::json(401, R"({"error":"sk_live_zzz is invalid"})"));
  EXPECT_EQ(err("reviewer_cancel_subscription", R"({"orgId":"o"})"), "stripe cancel error 401 Unauthorized");
}

TEST_F(Billing, UsageReportsTheMonthOnAFreshHome) {
  // the first call of a fresh machine finds the table: the opener migrates
  EXPECT_EQ(ok("reviewer_get_usage", R"({"orgId":"o","period":"2024-02"})"),
            R"({"orgId":"o","periodStart":"2024-02-01","periodEnd":"2024-02-29","totalReviews":0,"totalTokensIn":0,)"
            R"("totalTokensOut":0,"totalCostUsdCents":0,"chartSeries":[]})");
  db()->transaction([](SQLite::Database& c) {
    c.exec(
        "INSERT INTO reviewer_usage_events (org_id, review_id, ts, tokens_in, tokens_out, cost_usd_cents) VALUES "
        "('o', 'r1', '2024-02-29T23:59:59+00:00', 3, 4, 5)");
  });
  EXPECT_EQ(
      ok("reviewer_get_usage", R"({"orgId":"o","period":"2024-02"})"),
      R"({"orgId":"o","periodStart":"2024-02-01","periodEnd":"2024-02-29","totalReviews":1,"totalTokensIn":3,)"
      R"("totalTokensOut":4,"totalCostUsdCents":5,"chartSeries":[{"date":"2024-02-29","costUsdCents":5,"reviews":1}]})");
  EXPECT_EQ(err("reviewer_get_usage", R"({"orgId":"","period":"2024-02"})"), "org_id must not be empty");
}

}  // namespace
}  // namespace corvanta::desktop::reviewer::billing
