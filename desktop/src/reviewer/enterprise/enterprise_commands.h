#pragma once
// The enterprise commands of the code reviewer. Each checks its arguments
// first (only the empty text fails), logs one event named after the
// command's canonical name, then answers compact JSON or throws
// std::runtime_error with a plain message; texts of lower layers are cut
// to 200 characters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reviewer/enterprise/enterprise_state.h"

namespace corvanta::desktop::reviewer::enterprise {

// The reviewer web service's public origin: the Issuer of sign-in requests
// and the start of their assertion-consumer address.
inline constexpr const char* kSsoServiceUrlVariable = "CORVANTA_SSO_SERVICE_URL";
inline constexpr std::string_view kDefaultSsoServiceUrl = "https://corvanta.dev";

// The SAML AuthnRequest of a sign-in test, its values XML-escaped.
std::string authn_request(std::string_view request_id, std::string_view issue_instant, std::string_view destination,
                          std::string_view service_base);

std::string sso_set_config(EnterpriseState& state, std::string_view org_id, std::string_view metadata_url,
                           std::string_view entity_id);
std::string sso_get_config(EnterpriseState& state, std::string_view org_id);
// {"orgId", "loginUrl"}: the provider's address with SAMLRequest = the
// request, raw-deflated, Base64 and percent-encoded (HTTP-Redirect binding).
std::string sso_test(EnterpriseState& state, std::string_view org_id);

// 64 lower-case hex digits from two random UUIDs; kept nowhere.
std::string scim_generate_token(std::string_view org_id);
// Always []: nothing records SCIM events.
std::string scim_list_events(std::string_view org_id, std::optional<std::uint32_t> limit);

// JSON Lines of the organisation's rows with from <= ts <= to, by seq.
std::string audit_export(std::string_view org_id, std::string_view from, std::string_view to);

std::string residency_get(EnterpriseState& state, std::string_view org_id);
std::string residency_set(EnterpriseState& state, std::string_view org_id, std::string_view region);
std::string ip_allowlist_get(EnterpriseState& state, std::string_view org_id);
std::string ip_allowlist_set(EnterpriseState& state, std::string_view org_id, const std::vector<std::string>& cidrs);

std::string key_rotation_status(EnterpriseState& state, std::string_view org_id);
std::string rotate_key(EnterpriseState& state, std::string_view org_id);
std::string key_rotation_history(EnterpriseState& state, std::string_view org_id);

}  // namespace corvanta::desktop::reviewer::enterprise
