/*
 * Turns a billing event into one hash-chained row of reviewer_audit_log. append drives the rest:
 * event_json makes the details text, event_debug makes the text for the log line, and chain_hash
 * seals the row's fields together with the hash of the organisation's previous row. Reading that
 * previous hash and inserting the new row share one transaction on the given database handle. The
 * same details string is hashed and stored, so a stored row can be hashed again and compared.
 */
#include "billing/audit.h"

#include <fmt/format.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "corvanta/crypto/crypto.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/sqlite/sqlite.h"

namespace corvanta::desktop::billing::audit {
namespace {

auto& logger() { return log::logger("corvanta_desktop::billing::audit"); }

// Merges several lambdas into one visitor whose call operators overload each other, so std::visit
// picks the one taking the event's type. A kind added to BillingEvent without a matching lambda in
// both visitors fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Quotes and escapes the text as a JSON string, so a quote or line break inside a plan name cannot
// split the log line: a plan of team comes out as "team" with its quotes.
std::string json_quoted(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

}  // namespace

// The result goes into details_json and into the row's hash, so key names and order here are part
// of what gets hashed. A canceled team plan gives {"type":"subscription_canceled","plan":"team"}.
std::string event_json(const BillingEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // The lambdas write only keys and values; the object is opened before the visit and closed after
  // it, so a new kind must not open or close it itself.
  std::visit(
      Overloaded{
          [&](const CheckoutStarted& e) {
            w.key("type").value("checkout_started");
            w.key("plan").value(e.plan).key("session_id_prefix").value(e.session_id_prefix);
          },
          [&](const SubscriptionUpdated& e) {
            w.key("type").value("subscription_updated");
            w.key("old_plan").value(e.old_plan).key("new_plan").value(e.new_plan).key("status").value(e.status);
          },
          [&](const SubscriptionCanceled& e) { w.key("type").value("subscription_canceled").key("plan").value(e.plan); },
          [&](const InvoicePaid& e) {
            w.key("type").value("invoice_paid").key("amount_cents").value(e.amount_cents);
            w.key("period_start").value(e.period_start).key("period_end").value(e.period_end);
          },
          [&](const InvoicePaymentFailed& e) {
            w.key("type").value("invoice_payment_failed").key("amount_cents").value(e.amount_cents);
          },
          [&](const PortalSessionCreated&) { w.key("type").value("portal_session_created"); },
      },
      event);
  w.end_object();
  return out;
}

// Doubled braces in the formats print as single ones: a failed payment of 500 gives
// InvoicePaymentFailed { amount_cents: 500 }. This text is for the log alone and takes no part in
// the hash.
std::string event_debug(const BillingEvent& event) {
  return std::visit(Overloaded{
                        [](const CheckoutStarted& e) {
                          return fmt::format("CheckoutStarted {{ plan: {}, session_id_prefix: {} }}",
                                             json_quoted(e.plan), json_quoted(e.session_id_prefix));
                        },
                        [](const SubscriptionUpdated& e) {
                          return fmt::format("SubscriptionUpdated {{ old_plan: {}, new_plan: {}, status: {} }}",
                                             json_quoted(e.old_plan), json_quoted(e.new_plan), json_quoted(e.status));
                        },
                        [](const SubscriptionCanceled& e) {
                          return fmt::format("SubscriptionCanceled {{ plan: {} }}", json_quoted(e.plan));
                        },
                        [](const InvoicePaid& e) {
                          return fmt::format("InvoicePaid {{ amount_cents: {}, period_start: {}, period_end: {} }}",
                                             e.amount_cents, json_quoted(e.period_start), json_quoted(e.period_end));
                        },
                        [](const InvoicePaymentFailed& e) {
                          return fmt::format("InvoicePaymentFailed {{ amount_cents: {} }}", e.amount_cents);
                        },
                        [](const PortalSessionCreated&) { return std::string("PortalSessionCreated"); },
                    },
                    event);
}

std::string chain_hash(const ChainFields& f) {
  // Order and separator must stay as they are, or rows already written no longer match their
  // hashes. In an organisation's first row prev_hash is empty, so the joined text starts with "|"
  // followed by the id.
  const std::string joined = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", f.prev_hash, f.id, f.org_id, f.ts, f.actor,
                                         f.action, f.resource, f.result, f.details_json, f.created_at);
  return crypto::to_hex(crypto::sha256(joined));
}

void append(const BillingDb& db, std::string_view id, std::string_view org_id, std::string_view action,
            const BillingEvent& event, std::string_view created_at) {
  constexpr std::string_view actor = "user", resource = "billing", result = "ok";
  // Built once before the transaction and used for both the hash and the column, so the two cannot
  // differ.
  const std::string details = event_json(event);
  // Logged before the write, so an append that then fails still leaves its details in the log.
  logger().info("append id={} actor={} details={} ts={} org_id={} action={}", id, actor, event_debug(event), created_at,
                org_id, action);
  try {
    db->transaction([&](SQLite::Database& conn) {
      // Stays empty when the organisation has no row yet, or when its last hash is NULL, which
      // starts a chain.
      std::string prev;
      // The filter on org_id gives each organisation its own chain, and the highest seq marks its
      // newest row. The insert below does not name seq, so its value comes from the database.
      SQLite::Statement last(conn, "SELECT hash FROM reviewer_audit_log WHERE org_id = ?1 ORDER BY seq DESC LIMIT 1");
      last.bind(1, std::string(org_id));
      if (last.executeStep()) prev = sqlite::optional_text(last, 0).value_or("");
      // The fields are filled by position and all have the same type, so a swapped pair would
      // compile and yield a wrong hash. created_at stands twice, first as ts.
      const std::string hash =
          chain_hash({prev, id, org_id, created_at, actor, action, resource, result, details, created_at});
      SQLite::Statement insert(conn,
                               "INSERT INTO reviewer_audit_log (id, org_id, ts, actor, action, resource, result, "
                               "details_json, created_at, prev_hash, hash) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
      // SQLite numbers parameters from 1. The values must follow the column list exactly, ending
      // with prev at ?10 and hash at ?11; the explicit string_view conversions give the braced
      // list a single element type.
      int i = 1;
      for (std::string_view v : {id, org_id, created_at, actor, action, resource, result, std::string_view(details),
                                 created_at, std::string_view(prev), std::string_view(hash)})
        insert.bind(i++, std::string(v));
      insert.exec();
    });
  } catch (const std::exception& e) {
    // Caught outside the transaction call, so the exception has already left the transaction by
    // now. The database's text goes to the log and into the cause, not into the message.
    logger().warn("insert reviewer_audit_log failed: {}", e.what());
    throw BillingError("insert reviewer_audit_log", e.what());
  }
}

}  // namespace corvanta::desktop::billing::audit
