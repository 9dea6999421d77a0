/*
 * Carries out billing operations against Stripe's REST API, using the org_billing table to turn an
 * organisation into its customer or subscription id. Each public operation resolves what it needs
 * locally, builds a path or form, sends it through exchange, and reads the JSON answer with
 * helpers that replace missing or mistyped fields by defaults. Cancellation and portal creation
 * append an audit row after the service has accepted the request. Invoice pages are kept in a
 * cache inside the client, guarded by a mutex that is not held during database or network work.
 */
#include "billing/stripe.h"

#include <fmt/format.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <limits>

#include "billing/audit.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/database/state_database.h"
#include "corvanta/http/client.h"
#include "corvanta/http/status.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/sqlite/sqlite.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/utf8.h"

namespace corvanta::desktop::billing::stripe {
namespace {

auto& logger() { return log::logger("corvanta_desktop::billing::stripe"); }

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// name=value pairs in the order given, each side percent-encoded.
std::string form_body(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // The test marks the first pair reliably, because every pair adds at least its "=", even with
    // an empty name and value.
    if (!out.empty()) out += '&';
    out += http::query_value(name);
    out += '=';
    out += http::query_value(value);
  }
  return out;
}

// The first row's value of `sql` for the organisation: nullopt for no row
// or NULL; a database failure throws.
std::optional<std::string> lookup(const BillingDb& db, const char* sql, std::string_view org_id) {
  // Filled inside the transaction and returned after it, so no statement outlives the lambda.
  std::optional<std::string> value;
  db->transaction([&](SQLite::Database& conn) {
    SQLite::Statement q(conn, sql);
    q.bind(1, std::string(org_id));
    if (q.executeStep()) value = sqlite::optional_text(q, 0);
  });
  return value;
}

// The customer, with every failure read as none (listing and checkout do
// not depend on one).
std::optional<std::string> customer_or_none(const BillingDb& db, std::string_view org_id) {
  // A database failure here means an empty invoice page, or a checkout that names no customer. The
  // portal cannot work without a customer, so it calls lookup directly and reports the failure.
  try {
    return lookup(db, "SELECT stripe_customer_id FROM org_billing WHERE org_id = ?1", org_id);
  } catch (const std::exception& e) {
    logger().debug("customer lookup failed: {}", e.what());
    return std::nullopt;
  }
}

// Reads an integer field leniently: a missing field, another type or an unsigned value above
// 9223372036854775807 gives 0 instead of an error or a wrapped negative number.
std::int64_t int_or_zero(const json::Value* v) {
  if (v == nullptr) return 0;
  if (v->is_i64()) return v->as_i64();
  if (v->is_u64() && v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_u64());
  return 0;
}

// Accepts a null pointer, so the result of find can be passed straight in.
std::string text_or_empty(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

// Never fails on a malformed entry: one that is not an object becomes an Invoice with empty texts
// and zeros, and a bad field falls back alone. Only invoice_pdf keeps absent apart from empty.
Invoice invoice_of(const json::Value& v) {
  Invoice inv;
  if (!v.is_object()) return inv;
  inv.id = text_or_empty(v.find("id"));
  inv.amount_paid = int_or_zero(v.find("amount_paid"));
  inv.period_start = int_or_zero(v.find("period_start"));
  inv.period_end = int_or_zero(v.find("period_end"));
  inv.status = text_or_empty(v.find("status"));
  if (const json::Value* pdf = v.find("invoice_pdf"); pdf && pdf->is_string()) inv.invoice_pdf = pdf->as_string();
  return inv;
}

}  // namespace

StripeClient StripeClient::from_env(BillingDb db) {
  Settings s;
  auto env = [](const char* name, std::string fallback) { return text::utf8_env(name).value_or(std::move(fallback)); };
  s.secret_key = env("STRIPE_SECRET_KEY", "");
  s.webhook_secret = env("STRIPE_WEBHOOK_SECRET", "");
  s.price_free = env("STRIPE_PRICE_FREE", "");
  s.price_starter = env("STRIPE_PRICE_STARTER", "price_starter_placeholder");
  s.price_team = env("STRIPE_PRICE_TEAM", "price_team_placeholder");
  s.price_enterprise = env("STRIPE_PRICE_ENTERPRISE", "price_enterprise_placeholder");
  std::string base = env(kStripeApiUrlVariable, "");
  while (!base.empty() && base.back() == '/') base.pop_back();
  // An unset or empty variable, or one made only of slashes, leaves the default address from
  // Settings in place.
  if (!base.empty()) s.base_url = std::move(base);
  // The client holds a mutex and so can be neither copied nor moved. Returning a freshly built
  // object works because it is constructed directly in the caller's place; a named local would not
  // compile.
  return StripeClient(std::move(s), std::move(db));
}

namespace {

// Sends one request to the service; `what` names it in failures.
http::Response exchange(const Settings& s, std::string method, const std::string& path,
                        const std::optional<std::string>& form, std::string_view what, std::string_view error_prefix) {
  // the secret key travels in every request: plain http only to a
  // stand-in on this machine
  const std::string_view base = s.base_url;
  // Checked before any request is built. The colon after each local host is part of the prefix, so
  // a plain http address without a port is refused, and so is a host like localhost.example.
  if (!base.starts_with("https://") && !base.starts_with("http://127.0.0.1:") &&
      !base.starts_with("http://localhost:") && !base.starts_with("http://[::1]:"))
    throw BillingError(std::string(what), fmt::format("refusing to send the secret key to {}", base));
  http::Settings hs;
  // The limits come from this client's settings and kMaxAnswerBytes, which is 16 MiB. An HTTP
  // client is made for each exchange, so nothing is shared between concurrent calls here.
  hs.timeouts.total = s.request_timeout;
  hs.max_body_bytes = kMaxAnswerBytes;
  const http::Client client(hs);
  http::Request request = client.request(std::move(method), s.base_url + path);
  // the key is the user name, the password empty
  request.header("Authorization", "Basic " + crypto::base64_encode(s.secret_key + ":"));
  if (form) {
    request.header("Content-Type", "application/x-www-form-urlencoded");
    request.body = *form;
  }
  http::Response response;
  try {
    response = request.send();
  } catch (const http::Error& e) {
    // A transport failure puts its details in the cause and only the operation's name in the
    // message.
    throw BillingError(std::string(what), e.what());
  }
  // Any status outside 200 to 299 is an error, a 302 included. This error has an empty cause,
  // unlike the transport failure above, and create_checkout_session relies on that difference. The
  // answer's body is not put into it.
  if (response.status < 200 || response.status > 299)
    throw BillingError(fmt::format("{}{}", error_prefix, http::status_text(response.status)));
  return response;
}

// A body that is not JSON throws with the parser's text as the cause. A valid body of an
// unexpected shape passes, so callers test is_object before looking up fields.
json::Value parse_body(const http::Response& response, std::string_view what) {
  auto body = json::parse(response.body);
  if (!body) throw BillingError(std::string(what), body.error().message);
  return std::move(*body);
}

}  // namespace

InvoiceList StripeClient::list_invoices(std::string_view org_id, std::uint32_t limit,
                                        const std::optional<std::string>& starting_after) {
  logger().info("list_invoices limit={} starting_after={} org_id={}", limit, starting_after.value_or("None"), org_id);
  // Organisation, page size and cursor together name a page: org_1 with limit 20 after in_5 gives
  // "org_1-20-in_5", and its first page gives "org_1-20-".
  const std::string key = fmt::format("{}-{}-{}", org_id, limit, starting_after.value_or(""));
  {
    // The block ends the lock before the database and network work, so a slow request does not
    // hold up cached answers. Two callers missing the same page may therefore both fetch it, and
    // the later one's result stays.
    std::lock_guard lock(cache_mutex_);
    // A page aged 299 seconds is returned and one aged 300 is fetched again. The steady clock
    // keeps ages right when the system time is changed. A stale entry stays in the map until the
    // same page is stored again.
    if (auto it = invoice_cache_.find(key);
        it != invoice_cache_.end() && std::chrono::steady_clock::now() - it->second.second < kInvoiceCacheTtl)
      return it->second.first;
  }
  const std::optional<std::string> customer = customer_or_none(db_, org_id);
  // Returned without being cached, so a customer added later shows up at the next call.
  if (!customer || customer->empty()) return {};
  std::string path = fmt::format("/v1/invoices?customer={}&limit={}", http::query_value(*customer), limit);
  if (starting_after) path += "&starting_after=" + http::query_value(*starting_after);
  const http::Response response =
      exchange(settings_, "GET", path, std::nullopt, "stripe invoices request", "stripe invoices error ");
  const json::Value body = parse_body(response, "parse invoices json");
  // Starts as an empty page without more to come, and stays so for whatever the answer lacks or
  // gives in another type.
  InvoiceList list;
  if (body.is_object()) {
    if (const json::Value* more = body.find("has_more"); more && more->is_bool()) list.has_more = more->as_bool();
    if (const json::Value* data = body.find("data"); data && data->is_array())
      for (const json::Value& v : data->as_array()) list.invoices.push_back(invoice_of(v));
  }
  // Reached only after the request and the parsing succeeded, so failures are not cached and the
  // next call tries again.
  std::lock_guard lock(cache_mutex_);
  invoice_cache_[key] = {list, std::chrono::steady_clock::now()};
  return list;
}

void StripeClient::cancel_subscription(std::string_view org_id, const BillingDb& audit) {
  logger().info("cancel_subscription org_id={}", org_id);
  std::string subscription, plan;
  try {
    db_->transaction([&](SQLite::Database& conn) {
      SQLite::Statement q(conn, "SELECT stripe_subscription_id, plan FROM org_billing WHERE org_id = ?1");
      q.bind(1, std::string(org_id));
      // Thrown inside the transaction so that a missing row takes the same path as a database
      // failure and becomes "lookup subscription id", with this text as the cause.
      if (!q.executeStep()) throw std::runtime_error("no org_billing row");
      subscription = sqlite::text(q, 0);
      plan = sqlite::text(q, 1);
    });
  } catch (const std::exception& e) {
    throw BillingError("lookup subscription id", e.what());
  }
  // A row without a subscription gets its own message and stops before anything is sent.
  if (subscription.empty()) throw BillingError(fmt::format("no active subscription for org {}", org_id));
  // an update that ends the subscription with the paid period; a DELETE
  // would end it at once
  exchange(settings_, "POST", "/v1/subscriptions/" + http::path_segment(subscription),
           form_body({{"cancel_at_period_end", "true"}}), "stripe cancel subscription", "stripe cancel error ");
  // Written only once exchange has returned, so a cancellation the service refused leaves no row.
  // The plan comes from the lookup above, not from the answer. If the append throws, the service
  // has already taken the change.
  audit::append(audit, "aud-cancel-" + crypto::new_uuid(), org_id, "subscription.canceled",
                audit::SubscriptionCanceled{plan}, text::now_rfc3339({.fraction_digits = 0}));
}

std::string StripeClient::create_portal_session(std::string_view org_id, std::string_view return_url,
                                                const BillingDb& audit) {
  logger().info("create_portal_session return_url={} org_id={}", return_url, org_id);
  std::optional<std::string> customer;
  try {
    customer = lookup(db_, "SELECT stripe_customer_id FROM org_billing WHERE org_id = ?1", org_id);
  } catch (const std::exception& e) {
    throw BillingError("lookup customer id for portal", e.what());
  }
  // A missing row or NULL counts as a failed lookup, while an empty id below means the
  // organisation has no customer; the two give different messages.
  if (!customer) throw BillingError("lookup customer id for portal", "no row or NULL stripe_customer_id");
  if (customer->empty()) throw BillingError(fmt::format("no stripe customer for org {}", org_id));
  const http::Response response = exchange(settings_, "POST", "/v1/billing_portal/sessions",
                                           form_body({{"customer", *customer}, {"return_url", return_url}}),
                                           "stripe portal session", "stripe portal error ");
  const json::Value body = parse_body(response, "parse portal json");
  // An answer without a text url gives an empty string, which is returned to the caller.
  std::string url = body.is_object() ? text_or_empty(body.find("url")) : std::string();
  audit::append(audit, "aud-portal-" + crypto::new_uuid(), org_id, "portal.session_created",
                audit::PortalSessionCreated{}, text::now_rfc3339({.fraction_digits = 0}));
  return url;
}

CheckoutSession StripeClient::create_checkout_session(std::string_view org_id, std::string_view plan,
                                                      std::string_view success_url, std::string_view cancel_url) {
  logger().info("create_checkout_session success_url={} cancel_url={} org_id={} plan={}", success_url, cancel_url,
                org_id, plan);
  // A pointer, so an unknown plan (null) stays distinct from a known plan whose price is empty.
  // The match is exact: "Team" is refused.
  const std::string* price = plan == "free"         ? &settings_.price_free
                             : plan == "starter"    ? &settings_.price_starter
                             : plan == "team"       ? &settings_.price_team
                             : plan == "enterprise" ? &settings_.price_enterprise
                                                    : nullptr;
  if (price == nullptr) throw BillingError(fmt::format("unknown plan: {}", plan));
  const std::optional<std::string> customer = customer_or_none(db_, org_id);
  // The pairs only view their texts, so the price in settings_, the customer above and the
  // caller's arguments must outlive the form_body call below.
  Pairs pairs{{"mode", "subscription"},         {"success_url", success_url},     {"cancel_url", cancel_url},
              {"line_items[0][price]", *price}, {"line_items[0][quantity]", "1"}, {"metadata[org_id]", org_id}};
  // Without a known customer the field is left out entirely and the checkout still goes ahead.
  if (customer) pairs.emplace_back("customer", *customer);
  http::Response response;
  try {
    response = exchange(settings_, "POST", "/v1/checkout/sessions", form_body(pairs), "stripe checkout session request",
                        "stripe checkout error ");
  } catch (const BillingError& e) {
    // the service's refusal may echo what was sent: never shown
    if (e.cause().empty() && std::string_view(e.what()).starts_with("stripe checkout error "))
      throw BillingError(std::string(e.what()) + ": [redacted]");
    // Transport failures and a refused base address carry another message and pass through
    // unchanged, with their cause kept for the log.
    throw;
  }
  const json::Value body = parse_body(response, "parse checkout json");
  CheckoutSession session;
  if (body.is_object()) {
    session.id = text_or_empty(body.find("id"));
    session.url = text_or_empty(body.find("url"));
  }
  // Taken from the caller's argument; id and url come from the answer and are empty when it lacks
  // them.
  session.plan = std::string(plan);
  // Only the start of the id is logged, so "cs_test_a1b2" appears as "cs_test_".
  logger().info("checkout session created session_prefix={}", text::utf8_prefix(session.id, 8));
  return session;
}

}  // namespace corvanta::desktop::billing::stripe
