/*
 * Runs StripeClient against a local HTTP server and a temporary state database, and checks the
 * requests the server recorded, the errors that reach the caller and the rows left in
 * reviewer_audit_log. A test first seeds org_billing, then registers the server's routes, then
 * builds a client from the environment the fixture has set. The client looks up customer and
 * subscription ids in that database, so a missing or empty id shows up as an error or an empty
 * page before a request goes out.
 */
#include "billing/stripe.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <map>

#include "billing/audit.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/database/state_database.h"
#include "corvanta/files/files.h"
#include "corvanta/json/parse.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::billing {
namespace {

using testkit::HttpRequest;
using testkit::HttpResponse;

// A home with the state database, the billing service stood in for on
// 127.0.0.1 and a secret key in the environment.
struct StripeStandIn : ::testing::Test {
  // The order of these members matters: the home must be in place before global_dir() is asked for
  // the database path, and the server must be running before its url() goes into the environment.
  // Destruction runs the other way, so the database handle goes before the home.
  testkit::TestHome home;
  testkit::HttpServer stripe;
  testkit::ScopedEnv base{stripe::kStripeApiUrlVariable, stripe.url()};
  testkit::ScopedEnv key{"STRIPE_SECRET_KEY", "sk_test_4eC39Hq"};
  // std::nullopt unsets the variable, so a price set on the developer's machine cannot change the
  // request bodies the checkout test expects.
  testkit::ScopedEnv price_team{"STRIPE_PRICE_TEAM", std::nullopt};
  testkit::ScopedEnv price_free{"STRIPE_PRICE_FREE", std::nullopt};
  BillingDb db = database::StateDatabase::open(files::global_dir() / "state.db");

  void billing_row(const std::string& org, std::optional<std::string> customer, std::optional<std::string> sub,
                   const std::string& plan = "team") {
    db->transaction([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO org_billing (org_id, plan, status, stripe_customer_id, "
                          "stripe_subscription_id, updated_at) VALUES (?1, ?2, 'active', ?3, ?4, '2026-01-01')");
      q.bind(1, org);
      q.bind(2, plan);
      // bind with an index alone stores NULL, so std::nullopt and "" give different rows. The
      // invoice test uses both, as org-null and org-empty.
      customer ? q.bind(3, *customer) : q.bind(3);
      sub ? q.bind(4, *sub) : q.bind(4);
      q.exec();
    });
  }

  struct AuditRow {
    std::string id, org_id, ts, actor, action, resource, result, details_json, created_at, prev_hash, hash;
  };
  // Rows come back in the order of insertion with the organisations mixed, so a caller that
  // follows a chain has to keep the last hash for each org_id.
  std::vector<AuditRow> audit_rows() {
    std::vector<AuditRow> rows;
    db->transaction([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "SELECT id, org_id, ts, actor, action, resource, result, details_json, created_at, "
                          "prev_hash, hash FROM reviewer_audit_log ORDER BY seq");
      while (q.executeStep()) {
        AuditRow r;
        // The pointers stand in the same order as the columns of the SELECT. A new column needs a
        // change to the query, this array and the loop's bound of 11 together.
        std::string* f[] = {&r.id,     &r.org_id,       &r.ts,         &r.actor,     &r.action, &r.resource,
                            &r.result, &r.details_json, &r.created_at, &r.prev_hash, &r.hash};
        for (int i = 0; i < 11; ++i) *f[i] = q.getColumn(i).getString();
        rows.push_back(r);
      }
    });
    return rows;
  }
};

TEST_F(StripeStandIn, CheckoutSendsTheKeyAndTheFormInOrder) {
  billing_row("org-1", "cus_1", "sub_1");
  stripe.route("POST", "/v1/checkout/sessions",
               HttpResponse::json(200, R"({"id":"cs_test_a1b2c3d4e5","url":"https://pay/x"})"));
  auto client = stripe::StripeClient::from_env(db);
  // The success address holds its own "?", "&" and "=". They must arrive percent-encoded, or tier
  // would be read as a separate field of the form.
  auto session = client.create_checkout_session("org-1", "team", "corvanta://billing-success?org_id=org-1&tier=team",
                                                "corvanta://billing-cancel");
  EXPECT_EQ(session.id, "cs_test_a1b2c3d4e5");
  EXPECT_EQ(session.url, "https://pay/x");
  EXPECT_EQ(session.plan, "team");
  // no customer row: the pair is left out; an unset free price sends an empty value
  client.create_checkout_session("org-2", "free", "s", "c");
  EXPECT_THROW(
      {
        try {
          // Plan names are matched by case. "Free" is refused before a request is made, which is
          // why the server has recorded two requests and not three.
          client.create_checkout_session("org-1", "Free", "s", "c");
        } catch (const BillingError& e) {
          // EXPECT_THROW checks just the type, so the text is compared in this inner catch and the
          // exception is then thrown on.
          EXPECT_STREQ(e.what(), "unknown plan: Free");
          throw;
        }
      },
      BillingError);

  const auto requests = stripe.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Basic authentication with the key as user name and an empty password, hence the colon at the
  // end of the encoded text.
  EXPECT_EQ(requests[0].header("Authorization"), "Basic " + crypto::base64_encode("sk_test_4eC39Hq:"));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The whole body is compared as one string, so the order of the fields is part of the check,
  // with customer last. "%5B" and "%5D" are the encoded square brackets of the nested field names.
  EXPECT_EQ(requests[0].body,
            "mode=subscription&success_url=corvanta%3A%2F%2Fbilling-success%3Forg_id%3Dorg-1%26tier%3Dteam"
            "&cancel_url=corvanta%3A%2F%2Fbilling-cancel&line_items%5B0%5D%5Bprice%5D=price_team_placeholder"
            "&line_items%5B0%5D%5Bquantity%5D=1&metadata%5Borg_id%5D=org-1&customer=cus_1");
  EXPECT_EQ(requests[1].body,
            "mode=subscription&success_url=s&cancel_url=c&line_items%5B0%5D%5Bprice%5D="
            "&line_items%5B0%5D%5Bquantity%5D=1&metadata%5Borg_id%5D=org-2");
}

TEST_F(StripeStandIn, FailuresNameTheStepNeverTheAnswer) {
  billing_row("org-1", "cus_1", "sub_1");
  stripe.route("POST", "/v1/checkout/sessions", HttpResponse::json(400, R"({"error":{"message":"sk_live_leak"}})"));
  stripe.route("GET", "/v1/invoices", HttpResponse::json(402, "{}"));
  stripe.route("POST", "/v1/billing_portal/sessions", HttpResponse::text(200, "not json"));
  auto client = stripe::StripeClient::from_env(db);
  // Turns a call into the text of its BillingError. A call that returns normally gives "no
  // failure", so a missing error shows as an ordinary mismatch; an exception of another type
  // passes through and fails the test.
  auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const BillingError& e) {
      return e.what();
    }
    return "no failure";
  };
  EXPECT_EQ(message([&] { client.create_checkout_session("org-1", "team", "s", "c"); }),
            "stripe checkout error 400 Bad Request: [redacted]");
  EXPECT_EQ(message([&] { client.list_invoices("org-1", 10, std::nullopt); }),
            "stripe invoices error 402 Payment Required");
  // The status here is 200, so the failure comes from reading the body and is named after that
  // step.
  EXPECT_EQ(message([&] { client.create_portal_session("org-1", "r", db); }), "parse portal json");
  // org-none has no row in org_billing, so both calls stop at the lookup.
  EXPECT_EQ(message([&] { client.create_portal_session("org-none", "r", db); }), "lookup customer id for portal");
  EXPECT_EQ(message([&] { client.cancel_subscription("org-none", db); }), "lookup subscription id");
  // The row exists but its subscription id is empty, which gets a message of its own, apart from
  // that of a missing row.
  billing_row("org-nosub", "cus_2", "");
  EXPECT_EQ(message([&] { client.cancel_subscription("org-nosub", db); }), "no active subscription for org org-nosub");
  // a service that cannot be reached
  testkit::ScopedEnv gone{stripe::kStripeApiUrlVariable, "http://127.0.0.1:9"};
  auto offline = stripe::StripeClient::from_env(db);
  EXPECT_EQ(message([&] { offline.list_invoices("org-1", 10, std::nullopt); }), "stripe invoices request");
  // the key never travels in the clear to another machine
  testkit::ScopedEnv plain{stripe::kStripeApiUrlVariable, "http://stripe.example"};
  auto insecure = stripe::StripeClient::from_env(db);
  EXPECT_EQ(message([&] { insecure.list_invoices("org-1", 10, std::nullopt); }), "stripe invoices request");
  // The three are the 400, the 402 and the unreadable portal answer. The failed lookups and the
  // two clients with other addresses added nothing to the count.
  EXPECT_EQ(stripe.request_count(), 3u);
}

TEST_F(StripeStandIn, AServiceThatStallsRunsIntoTheTimeLimit) {
  billing_row("org-1", "cus_1", "sub_1");
  auto stalled = stripe.stream("GET", "/v1/invoices", {{"Content-Type", "application/json"}});
  // Starts from the environment's settings to keep the server's address and the key, checks the
  // default limit, then shortens it to 300 ms so that the test does not wait a minute.
  stripe::Settings settings = stripe::StripeClient::from_env(db).settings();
  EXPECT_EQ(settings.request_timeout, std::chrono::seconds(60));
  settings.request_timeout = std::chrono::milliseconds(300);
  stripe::StripeClient client(settings, db);
  try {
    client.list_invoices("org-1", 10, std::nullopt);
    ADD_FAILURE() << "answered";
  } catch (const BillingError& e) {
    EXPECT_STREQ(e.what(), "stripe invoices request");
    // what() names just the step, while cause() holds the detail from below; that is where a time
    // limit can be told from another failed request.
    EXPECT_NE(e.cause().find("timed out"), std::string::npos) << e.cause();
  }
  stalled->close();
}

TEST_F(StripeStandIn, AnOversizedAnswerIsRefused) {
  billing_row("org-1", "cus_1", "sub_1");
  // The padding alone is kMaxAnswerBytes long and the JSON around it adds 20 bytes, so the answer
  // is just over the limit. It is well-formed JSON, so its size is the reason for the refusal.
  stripe.route("GET", "/v1/invoices",
               HttpResponse::json(200, R"({"data":[],"pad":")" + std::string(stripe::kMaxAnswerBytes, 'x') + R"("})"));
  auto client = stripe::StripeClient::from_env(db);
  try {
    client.list_invoices("org-1", 10, std::nullopt);
    ADD_FAILURE() << "answered";
  } catch (const BillingError& e) {
    EXPECT_STREQ(e.what(), "stripe invoices request");
  }
}

TEST_F(StripeStandIn, InvoicePagesAreCachedPerClientAndTheCursorIsOneValue) {
  // The space in "cus 1" shows that the id is encoded in the query, as "%20".
  billing_row("org-1", "cus 1", "sub_1");
  billing_row("org-null", std::nullopt, "sub_2");
  billing_row("org-empty", "", "sub_3");
  // Odd entries are kept with defaults instead of failing the page. 18446744073709551615 is above
  // the largest signed 64-bit integer and reads as 0, the numeric status reads as "", and the
  // string in place of an object still takes a slot, so the page has 3 invoices.
  stripe.route("GET", "/v1/invoices", HttpResponse::json(200, R"({"has_more":true,"data":[
      {"id":"in_1","amount_paid":1200,"period_start":1700000000,"period_end":1702592000,"status":"paid",
       "invoice_pdf":"https://pdf/1"},
      {"id":"in_2","amount_paid":18446744073709551615,"status":7},
      "not an object"]})"));
  auto client = stripe::StripeClient::from_env(db);
  auto page = client.list_invoices("org-1", 10, std::string("in_0&limit=1"));
  ASSERT_EQ(page.invoices.size(), 3u);
  EXPECT_TRUE(page.has_more);
  EXPECT_EQ(page.invoices[0].id, "in_1");
  EXPECT_EQ(page.invoices[0].amount_paid, 1200);
  EXPECT_EQ(page.invoices[0].period_end, 1702592000);
  EXPECT_EQ(page.invoices[0].invoice_pdf, "https://pdf/1");
  EXPECT_EQ(page.invoices[1].amount_paid, 0);
  EXPECT_EQ(page.invoices[1].status, "");
  EXPECT_FALSE(page.invoices[1].invoice_pdf);
  EXPECT_EQ(page.invoices[2].id, "");

  client.list_invoices("org-1", 10, std::string("in_0&limit=1"));                           // cached
  client.list_invoices("org-1", 10, std::string(""));                                       // another cursor: asked
  stripe::StripeClient(client.settings(), db).list_invoices("org-1", 10, std::string(""));  // another client: asked
  // A NULL customer, an empty one and no row at all give an empty page without asking the service.
  for (const char* org : {"org-null", "org-empty", "org-missing"})
    EXPECT_TRUE(client.list_invoices(org, 10, std::nullopt).invoices.empty()) << org;

  const auto requests = stripe.requests();
  // One request for the first page, one for the empty cursor and one from the second client; the
  // repeated call was answered from the cache.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1/invoices?customer=cus%201&limit=10&starting_after=in_0%26limit%3D1");
  EXPECT_EQ(requests[1].target, "/v1/invoices?customer=cus%201&limit=10&starting_after=");
  EXPECT_EQ(requests[2].target, requests[1].target);
}

TEST_F(StripeStandIn, CancelAndPortalAppendChainedAuditRows) {
  // The quote and backslash in the plan check that the value read from org_billing is escaped when
  // it goes into details_json.
  billing_row("org-1", "cus_1", "sub_1", "te\"am\\");
  billing_row("org-2", "cus_2", "sub_2");
  stripe.route("POST", "/v1/subscriptions/sub_1", HttpResponse::json(200, "{}"));
  stripe.route("POST", "/v1/subscriptions/sub_2", HttpResponse::json(200, "{}"));
  stripe.route("POST", "/v1/billing_portal/sessions", HttpResponse::json(200, R"({"id":"bps_1"})"));
  auto client = stripe::StripeClient::from_env(db);
  client.cancel_subscription("org-1", db);
  client.cancel_subscription("org-2", db);
  // The answer has an id but no url. That gives an empty string, not an error, and the audit row
  // is still written.
  EXPECT_EQ(client.create_portal_session("org-1", "corvanta://billing-portal-return", db), "");

  const auto requests = stripe.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "cancel_at_period_end=true");
  EXPECT_EQ(requests[2].body, "customer=cus_1&return_url=corvanta%3A%2F%2Fbilling-portal-return");

  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 3u);
  // 11 is the length of "aud-cancel-"; the remaining 36 characters are the part generated for this
  // row.
  EXPECT_TRUE(rows[0].id.starts_with("aud-cancel-") && rows[0].id.size() == 11 + 36) << rows[0].id;
  EXPECT_EQ(rows[0].action, "subscription.canceled");
  EXPECT_EQ(rows[0].details_json, R"({"type":"subscription_canceled","plan":"te\"am\\"})");
  EXPECT_TRUE(rows[2].id.starts_with("aud-portal-"));
  EXPECT_EQ(rows[2].action, "portal.session_created");
  EXPECT_EQ(rows[2].details_json, R"({"type":"portal_session_created"})");
  // each organisation's chain: the first links to "", each next to the hash before it
  std::map<std::string, std::string> last;
  for (const auto& r : rows) {
    EXPECT_EQ(r.actor, "user");
    EXPECT_EQ(r.resource, "billing");
    EXPECT_EQ(r.result, "ok");
    EXPECT_EQ(r.ts, r.created_at);
    // 20 characters is the length of a time in whole seconds such as "2026-01-01T00:00:00Z".
    EXPECT_EQ(r.created_at.size(), 20u) << r.created_at;
    // operator[] gives "" for an organisation not met yet, which is the prev_hash of a chain's
    // first row.
    EXPECT_EQ(r.prev_hash, last[r.org_id]);
    // The hash covers the previous hash and the nine other columns, joined by "|" in this order.
    // Changing the order, the separator or a stored value gives a different digest, so rows
    // already written would no longer check.
    const std::string joined = r.prev_hash + "|" + r.id + "|" + r.org_id + "|" + r.ts + "|" + r.actor + "|" + r.action +
                               "|" + r.resource + "|" + r.result + "|" + r.details_json + "|" + r.created_at;
    EXPECT_EQ(r.hash, crypto::to_hex(crypto::sha256(joined)));
    last[r.org_id] = r.hash;
  }
  // The rows belong to org-1, org-2 and org-1, so the third links past the second to the first.
  EXPECT_EQ(rows[2].prev_hash, rows[0].hash);

  // the service accepted, the audit table is gone: the cancellation still fails
  db->transaction([](SQLite::Database& c) { c.exec("DROP TABLE reviewer_audit_log"); });
  try {
    client.cancel_subscription("org-1", db);
    ADD_FAILURE() << "no failure";
  } catch (const BillingError& e) {
    EXPECT_STREQ(e.what(), "insert reviewer_audit_log");
    // SQLite's own text goes into cause(), and what() stays with the name of the step.
    EXPECT_NE(e.cause().find("no such table"), std::string::npos) << e.cause();
  }
}

}  // namespace
}  // namespace corvanta::desktop::billing
