/*
 * The first test compares the compact JSON and the debug text of sample billing events with exact
 * strings. The second has two threads append to one organisation's audit log, then walks the
 * stored rows by seq and checks that the prev_hash of a row equals the hash of the row before it.
 * The threads share the database file but no connection object.
 */
#include "billing/audit.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <thread>

#include "corvanta/database/state_database.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::billing::audit {
namespace {

TEST(BillingEvent, CompactJsonAndDebugForms) {
  struct Case {
    BillingEvent event;
    const char* json;
    const char* debug;
  };
  // The awkward values are here: a quote and a backslash in a plan must come out escaped in both
  // forms, a negative amount keeps its sign, and an event without fields is just its type in JSON
  // and its bare name in the debug form.
  const Case cases[] = {
      {CheckoutStarted{"team", "cs_1234"}, R"({"type":"checkout_started","plan":"team","session_id_prefix":"cs_1234"})",
       R"(CheckoutStarted { plan: "team", session_id_prefix: "cs_1234" })"},
      {SubscriptionUpdated{"free", "team", "active"},
       R"({"type":"subscription_updated","old_plan":"free","new_plan":"team","status":"active"})",
       R"(SubscriptionUpdated { old_plan: "free", new_plan: "team", status: "active" })"},
      {SubscriptionCanceled{"a\"b\\"}, R"({"type":"subscription_canceled","plan":"a\"b\\"})",
       R"(SubscriptionCanceled { plan: "a\"b\\" })"},
      {InvoicePaid{-5, "s", "e"}, R"({"type":"invoice_paid","amount_cents":-5,"period_start":"s","period_end":"e"})",
       R"(InvoicePaid { amount_cents: -5, period_start: "s", period_end: "e" })"},
      {InvoicePaymentFailed{7}, R"({"type":"invoice_payment_failed","amount_cents":7})",
       "InvoicePaymentFailed { amount_cents: 7 }"},
      {PortalSessionCreated{}, R"({"type":"portal_session_created"})", "PortalSessionCreated"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(event_json(c.event), c.json);
    EXPECT_EQ(event_debug(c.event), c.debug);
  }
}

// Two writers on their own connections append to one organisation at
// once: every row still links to the one before it.
TEST(BillingAudit, ConcurrentWritersKeepOneChain) {
  testkit::TempDir dir;
  const auto path = dir / "state.db";
  // The result is dropped at once. Opening here, before the threads start, means that neither
  // writer is the first to open the file.
  database::StateDatabase::open(path);
  auto writer = [&](int w) {
    BillingDb db = database::StateDatabase::open(path);
    for (int i = 0; i < 20; ++i)
      append(db, "aud-" + std::to_string(w) + "-" + std::to_string(i), "org", "portal.session_created",
             PortalSessionCreated{}, "2026-01-01T00:00:00Z");
  };
  std::thread a(writer, 1), b(writer, 2);
  a.join();
  b.join();
  SQLite::Database db(path.string());
  SQLite::Statement q(db, "SELECT prev_hash, hash FROM reviewer_audit_log WHERE org_id = 'org' ORDER BY seq");
  // Starts empty because the first row of a chain carries an empty prev_hash.
  std::string last;
  int rows = 0;
  while (q.executeStep()) {
    EXPECT_EQ(q.getColumn(0).getString(), last) << "row " << rows;
    last = q.getColumn(1).getString();
    ++rows;
  }
  // Two writers times 20 appends. The link check alone would not notice an append that left no
  // row.
  EXPECT_EQ(rows, 40);
}

}  // namespace
}  // namespace corvanta::desktop::billing::audit
