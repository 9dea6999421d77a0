#pragma once
// What start-up reads for the gateway's neighbours: the webhooks component,
// the administrator e-mail set and the GitHub webhook secret.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/http/client.h"
#include "corvanta/json/value.h"

namespace corvanta::daemon::gateway_requests {

// Outgoing webhooks: an empty list and a client with a 10-second limit per
// delivery. Nothing registers or sends one yet.
struct Webhooks {
  Webhooks();
  std::mutex mutex;
  std::vector<json::Value> hooks;  // guarded by mutex
  http::Client http;
};

// A comma-separated list of e-mail addresses as a set: each piece trimmed of
// Unicode white space and lower-cased (full Unicode mapping), empty pieces
// dropped, duplicates collapsed.
std::set<std::string> admin_email_set(std::string_view list);
// CORVANTA_ADMIN_EMAILS read that way (unset or not UTF-8: the empty set).
std::set<std::string> admin_emails_from_env();
// GITHUB_WEBHOOK_SECRET unchanged (an empty value too); none when unset or
// not UTF-8.
std::optional<std::string> github_webhook_secret_from_env();

}  // namespace corvanta::daemon::gateway_requests
