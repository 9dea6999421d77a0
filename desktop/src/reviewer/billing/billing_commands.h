#pragma once
// The billing commands of the code reviewer. Each opens the state database
// for the one call and, where it reaches the billing service, builds a
// client from the environment. Each answers compact JSON or throws
// std::runtime_error with a text that shows no secret of the billing
// service and is at most 200 characters long.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "billing/billing_db.h"

namespace corvanta::desktop::reviewer::billing {

// Where the billing pages send the browser back; the desktop hands these
// corvanta:// addresses to the front end as "deep-link" events.
inline constexpr std::string_view kCheckoutCancelUrl = "corvanta://billing-cancel";
inline constexpr std::string_view kPortalReturnUrl = "corvanta://billing-portal-return";
// corvanta://billing-success?org_id=..&tier=.. (both values percent-encoded)
std::string checkout_success_url(std::string_view org_id, std::string_view tier);

// ~/.corvanta/state.db brought to the current schema. Throws
// "could not locate home directory", or the sanitised database text.
desktop::billing::BillingDb open_billing_db();

// "billing operation failed (credentials error)" when the text shows a
// secret-key ("sk_") or webhook-secret ("whsec_") prefix anywhere, else its
// first 200 characters.
std::string sanitize_billing_error(std::string_view text);

std::string get_billing_info(std::string_view org_id);
std::string start_checkout(std::string_view org_id, std::string_view tier);
std::string list_invoices(std::string_view org_id, const std::optional<std::string>& cursor,
                          std::optional<std::uint32_t> limit);
std::string download_invoice(std::string_view org_id, std::string_view invoice_id);
std::string cancel_subscription(std::string_view org_id);
// Both names of the portal command log "reviewer_create_billing_portal".
std::string create_billing_portal(std::string_view org_id);
std::string get_usage(std::string_view org_id, const std::optional<std::string>& period);

}  // namespace corvanta::desktop::reviewer::billing
