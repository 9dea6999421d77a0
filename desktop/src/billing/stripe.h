#pragma once
// The client of the billing service (Stripe's REST API): invoices, the
// subscription's cancellation, billing-portal and checkout sessions. It
// finds an organisation's customer and subscription in org_billing and
// records cancellations and portal sessions in the audit log.
//
// Every call blocks for its exchange (run it on the blocking pool) and is
// sent once, with HTTP Basic authentication of the secret key and an empty
// password, and a time limit. Failures throw BillingError; its message never
// carries the service's answer.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "billing/billing_db.h"

namespace corvanta::desktop::billing::stripe {

// The base address of the billing service's API, read at every call; the
// public endpoint when unset.
inline constexpr const char* kStripeApiUrlVariable = "CORVANTA_STRIPE_API_URL";
inline constexpr std::string_view kDefaultStripeApiUrl = "https://api.stripe.com";
inline constexpr std::chrono::seconds kDefaultRequestTimeout{60};
// An answer of the service longer than this fails as a request failure
// instead of filling memory; a page of 100 invoices is far smaller.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;
// A page of invoices is reused by the same client for this long.
inline constexpr std::chrono::seconds kInvoiceCacheTtl{300};

struct Invoice {
  std::string id;
  std::int64_t amount_paid = 0;   // cents
  std::int64_t period_start = 0;  // Unix seconds
  std::int64_t period_end = 0;
  std::string status;
  std::optional<std::string> invoice_pdf;
};

struct InvoiceList {
  std::vector<Invoice> invoices;
  bool has_more = false;
};

struct CheckoutSession {
  std::string id;
  std::string url;
  std::string plan;
};

struct Settings {
  std::string secret_key;
  std::string webhook_secret;  // held only
  std::string price_free;
  std::string price_starter = "price_starter_placeholder";
  std::string price_team = "price_team_placeholder";
  std::string price_enterprise = "price_enterprise_placeholder";
  std::string base_url = std::string(kDefaultStripeApiUrl);  // no trailing slash
  std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
};

class StripeClient {
 public:
  StripeClient(Settings settings, BillingDb db) : settings_(std::move(settings)), db_(std::move(db)) {}

  // STRIPE_SECRET_KEY, STRIPE_WEBHOOK_SECRET and the four STRIPE_PRICE_*
  // variables (unset or not UTF-8: empty, or the placeholder of the paid
  // plans) and the base address; cannot fail.
  static StripeClient from_env(BillingDb db);

  // One page of the organisation's invoices; an organisation without a
  // customer gets an empty page and no request is made.
  InvoiceList list_invoices(std::string_view org_id, std::uint32_t limit,
                            const std::optional<std::string>& starting_after);
  // Cancels at the end of the period (the subscription's update with
  // cancel_at_period_end=true) and records "subscription.canceled".
  void cancel_subscription(std::string_view org_id, const BillingDb& audit);
  // The portal address; records "portal.session_created".
  std::string create_portal_session(std::string_view org_id, std::string_view return_url, const BillingDb& audit);
  // Plans: "free", "starter", "team", "enterprise" (exactly); another gives
  // "unknown plan: {}" before anything is read or sent.
  CheckoutSession create_checkout_session(std::string_view org_id, std::string_view plan, std::string_view success_url,
                                          std::string_view cancel_url);

  const Settings& settings() const { return settings_; }
  const BillingDb& db() const { return db_; }

 private:
  Settings settings_;
  BillingDb db_;
  std::mutex cache_mutex_;
  std::map<std::string, std::pair<InvoiceList, std::chrono::steady_clock::time_point>> invoice_cache_;
};

}  // namespace corvanta::desktop::billing::stripe
