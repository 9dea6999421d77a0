/*
 * Answers the front end's billing requests: a command checks its arguments, logs the call, opens
 * the state database, asks that database or a Stripe client built on it, and writes the result as
 * JSON text. Caught failures are rethrown as std::runtime_error, with either a fixed text or one
 * passed through sanitize_billing_error. No state is kept here between calls, so the commands can
 * come in any order.
 */
#include "reviewer/billing/billing_commands.h"

#include <fmt/format.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "billing/stripe.h"
#include "billing/usage.h"
#include "corvanta/database/state_database.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/reviewer/store.h"
#include "corvanta/sqlite/sqlite.h"
#include "reviewer/enterprise/truncate.h"

namespace corvanta::desktop::reviewer::billing {
namespace {

auto& logger() { return log::logger("corvanta_desktop::reviewer::billing"); }

// Being [[noreturn]], it can end a catch branch: open_billing_db and get_usage need no return
// value after it.
[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

// Tests for emptiness only, so a value of blanks passes. The commands call it before they log or
// open the database, so a refused call leaves no trace in either.
void require(std::string_view value, const char* message) {
  if (value.empty()) fail(message);
}

// A failure of the billing layer as the front end may see it; its cause
// goes to the log only.
[[noreturn]] void fail_billing(const desktop::billing::BillingError& e) {
  if (!e.cause().empty()) logger().warn("{}: {}", e.what(), e.cause());
  fail(sanitize_billing_error(e.what()));
}

std::string first_chars(std::string_view text, std::size_t n) {
  return reviewer::enterprise::truncate_message(text, n);
}

// Gives a quoted and escaped JSON string, which is why download_invoice answers a bare string and
// not an object.
std::string json_text(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

}  // namespace

std::string checkout_success_url(std::string_view org_id, std::string_view tier) {
  // Unencoded, an org_id of a&b would be read as org_id=a followed by a second parameter named b.
  return fmt::format("corvanta://billing-success?org_id={}&tier={}", http::query_value(org_id), http::query_value(tier));
}

std::string sanitize_billing_error(std::string_view text) {
  // The whole text is searched before any cut, so a prefix beyond the limit counts too, and the
  // entire message is replaced rather than the key masked. The match is on plain substrings: a
  // word such as task_id contains "sk_" and also yields the fixed text.
  if (text.find("sk_") != std::string_view::npos || text.find("whsec_") != std::string_view::npos)
    return "billing operation failed (credentials error)";
  return first_chars(text, reviewer::enterprise::kMessageLimit);
}

desktop::billing::BillingDb open_billing_db() {
  try {
    return corvanta::reviewer::store::open_state_db();
  } catch (const corvanta::reviewer::store::NoHomeDirectory&) {
    // Handlers are tried in order, so this one has to stand before the std::exception handler to
    // keep its fixed text.
    fail("could not locate home directory");
  } catch (const std::exception& e) {
    fail(sanitize_billing_error(e.what()));
  }
}

// Reads the local org_billing row only; no Stripe client is built. An organisation without a row
// is no error: it is answered as plan "free", status "active" and a null customer prefix.
std::string get_billing_info(std::string_view org_id) {
  require(org_id, "org_id must not be empty");
  logger().info("reviewer_get_billing_info org_id={}", org_id);
  const desktop::billing::BillingDb db = open_billing_db();
  std::optional<std::string> plan, status, customer;
  try {
    db->transaction([&](SQLite::Database& conn) {
      // Parameters count from 1, result columns from 0. Binding org_id keeps its characters out of
      // the SQL text.
      SQLite::Statement q(conn, "SELECT plan, status, stripe_customer_id FROM org_billing WHERE org_id = ?1");
      q.bind(1, std::string(org_id));
      // Leaves the lambda only, not the command. The three optionals stay unset and the defaults
      // below take over.
      if (!q.executeStep()) return;
      plan = sqlite::text(q, 0);
      status = sqlite::text(q, 1);
      customer = sqlite::optional_text(q, 2);
    });
  } catch (const std::exception& e) {
    fail(sanitize_billing_error(e.what()));
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("plan").value(plan.value_or("free"));
  w.key("status").value(status.value_or("active"));
  w.key("stripeCustomerIdPrefix");
  // Only the start of the customer id leaves this function: cus_ABCDEFGH is answered as cus_ABCD.
  // A missing id and an empty one both become null.
  if (customer && !customer->empty())
    w.value(first_chars(*customer, 8));
  else
    w.null();
  w.end_object();
  return out;
}

std::string start_checkout(std::string_view org_id, std::string_view tier) {
  require(org_id, "org_id must not be empty");
  require(tier, "tier must not be empty");
  logger().info("reviewer_start_checkout org_id={} tier={}", org_id, tier);
  // The database is opened first and handed to the client, so a failure to open it ends the
  // command before any request for a session.
  auto client = desktop::billing::stripe::StripeClient::from_env(open_billing_db());
  desktop::billing::stripe::CheckoutSession session;
  try {
    session = client.create_checkout_session(org_id, tier, checkout_success_url(org_id, tier), kCheckoutCancelUrl);
  } catch (const desktop::billing::BillingError& e) {
    // Never returns, so session is filled whenever the code below is reached. The same holds for
    // the results of the other Stripe commands.
    fail_billing(e);
  }
  std::string out;
  json::Writer w(out);
  w.begin_object().key("checkoutUrl").value(session.url).key("plan").value(session.plan).end_object();
  return out;
}

std::string list_invoices(std::string_view org_id, const std::optional<std::string>& cursor,
                          std::optional<std::uint32_t> limit) {
  require(org_id, "org_id must not be empty");
  // An absent limit gives 10, 250 is cut to 100, and 0 stays 0. The log line shows this resolved
  // number, not the one asked for.
  const std::uint32_t page = limit ? std::min<std::uint32_t>(*limit, 100) : 10;
  logger().info("reviewer_list_invoices org_id={} limit={}", org_id, page);
  auto client = desktop::billing::stripe::StripeClient::from_env(open_billing_db());
  desktop::billing::stripe::InvoiceList list;
  try {
    list = client.list_invoices(org_id, page, cursor);
  } catch (const desktop::billing::BillingError& e) {
    fail_billing(e);
  }
  std::string out;
  json::Writer w(out);
  w.begin_object().key("invoices").begin_array();
  for (const auto& inv : list.invoices) {
    w.begin_object();
    w.key("id").value(inv.id);
    w.key("amountPaidCents").value(inv.amount_paid);
    w.key("periodStart").value(inv.period_start);
    w.key("periodEnd").value(inv.period_end);
    w.key("status").value(inv.status);
    w.key("pdfUrl").value(inv.invoice_pdf);
    w.end_object();
  }
  // hasMore passes on the client's own flag, by which a caller can tell whether to ask again with
  // a cursor.
  w.end_array().key("hasMore").value(list.has_more).end_object();
  return out;
}

// Answers the address of the PDF, not its contents. The invoice is looked up in the organisation's
// own list, so an id that is not in that list is refused even if it exists elsewhere.
std::string download_invoice(std::string_view org_id, std::string_view invoice_id) {
  require(org_id, "org_id must not be empty");
  require(invoice_id, "invoice_id must not be empty");
  logger().info("reviewer_download_invoice org_id={}", org_id);
  auto client = desktop::billing::stripe::StripeClient::from_env(open_billing_db());
  desktop::billing::stripe::InvoiceList list;
  try {
    // Asks for a single page of up to 100 invoices with no cursor; the id is compared against that
    // page.
    list = client.list_invoices(org_id, 100, std::nullopt);
  } catch (const desktop::billing::BillingError& e) {
    fail_billing(e);
  }
  auto it = std::find_if(list.invoices.begin(), list.invoices.end(), [&](const auto& i) { return i.id == invoice_id; });
  if (it == list.invoices.end()) fail("invoice not found");
  // The address is optional, so this check must come before the dereference below.
  if (!it->invoice_pdf) fail("no PDF available for this invoice");
  return json_text(*it->invoice_pdf);
}

std::string cancel_subscription(std::string_view org_id) {
  require(org_id, "org_id must not be empty");
  logger().info("reviewer_cancel_subscription org_id={}", org_id);
  auto client = desktop::billing::stripe::StripeClient::from_env(open_billing_db());
  try {
    // Passes the database the client already holds, so open_billing_db runs once per command.
    client.cancel_subscription(org_id, client.db());
  } catch (const desktop::billing::BillingError& e) {
    fail_billing(e);
  }
  // Reached only when the cancellation threw nothing; the answer carries no further detail.
  return R"({"canceled":true})";
}

std::string create_billing_portal(std::string_view org_id) {
  require(org_id, "org_id must not be empty");
  logger().info("reviewer_create_billing_portal org_id={}", org_id);
  auto client = desktop::billing::stripe::StripeClient::from_env(open_billing_db());
  std::string url;
  try {
    url = client.create_portal_session(org_id, kPortalReturnUrl, client.db());
  } catch (const desktop::billing::BillingError& e) {
    fail_billing(e);
  }
  std::string out;
  json::Writer w(out);
  w.begin_object().key("portalUrl").value(url).end_object();
  return out;
}

std::string get_usage(std::string_view org_id, const std::optional<std::string>& period) {
  require(org_id, "org_id must not be empty");
  // Whole days of the system clock are UTC days: at 23:30 in a zone five hours behind UTC, the
  // date used here is already the next one.
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  // Resolved once, so the logged start and the reported usage refer to the same period even if
  // midnight passes during the call.
  const desktop::billing::usage::Period resolved = desktop::billing::usage::resolve_period(period, today);
  logger().info("reviewer_get_usage org_id={} period_start={}", org_id, resolved.start);
  const desktop::billing::BillingDb db = open_billing_db();
  try {
    return desktop::billing::usage::report_json(desktop::billing::usage::get_usage(db, org_id, resolved));
  } catch (const desktop::billing::BillingError& e) {
    fail_billing(e);
  }
}

}  // namespace corvanta::desktop::reviewer::billing
