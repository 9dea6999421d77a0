#pragma once
// The audit rows of billing actions in reviewer_audit_log. Each row is
// chained to its organisation's previous row: prev_hash is that row's hash
// ("" for the first) and
//   hash = hex(SHA-256(prev_hash|id|org_id|ts|actor|action|resource|result|details_json|created_at))
// (the fields joined by "|"), so an exported log can be checked link by link.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "billing/billing_db.h"

namespace corvanta::desktop::billing::audit {

struct CheckoutStarted {
  std::string plan;
  std::string session_id_prefix;
};
struct SubscriptionUpdated {
  std::string old_plan;
  std::string new_plan;
  std::string status;
};
struct SubscriptionCanceled {
  std::string plan;
};
struct InvoicePaid {
  std::int64_t amount_cents = 0;
  std::string period_start;
  std::string period_end;
};
struct InvoicePaymentFailed {
  std::int64_t amount_cents = 0;
};
struct PortalSessionCreated {};

using BillingEvent = std::variant<CheckoutStarted, SubscriptionUpdated, SubscriptionCanceled, InvoicePaid,
                                  InvoicePaymentFailed, PortalSessionCreated>;

// Compact JSON: "type" with the kind's tag ("subscription_canceled", ...),
// then the kind's fields in order.
std::string event_json(const BillingEvent& event);
// For logs: `SubscriptionCanceled { plan: "team" }`, a kind without fields
// by its bare name.
std::string event_debug(const BillingEvent& event);

// The link of one row: hex SHA-256 over prev_hash and the row's fields.
struct ChainFields {
  std::string_view prev_hash, id, org_id, ts, actor, action, resource, result, details_json, created_at;
};
std::string chain_hash(const ChainFields& f);

// Appends one row (actor "user", resource "billing", result "ok", ts =
// created_at), reading the organisation's last hash and inserting in one
// transaction, so two writers never chain to the same row. Throws
// BillingError "insert reviewer_audit_log" with the database's text as the
// cause; nothing is written then.
void append(const BillingDb& db, std::string_view id, std::string_view org_id, std::string_view action,
            const BillingEvent& event, std::string_view created_at);

}  // namespace corvanta::desktop::billing::audit
