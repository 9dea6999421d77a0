// The account profile: which account is signed in. A kid or student
// account switches on the strict content filter, the family DNS policy and
// the daily budget at once, and keeps its account type from then on. The
// profile (names, a guardian's e-mail) is never logged.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"
#include "corvanta/json/value.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/account_profile.h"
#include "kid_protections/kid_protections.h"
#include "state/daemon_state.h"
#include "state/sign_in.h"
#include "sync/sync.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

WsResponse set_account_profile(DaemonState& state, const protocol::SetAccountProfileData& d) {
  const std::string type = kid_protections::account_type(d.profile);
  const bool kid = kid_protections::is_kid_account(d.profile);
  // a kid or student account keeps its type: otherwise it could declare
  // itself an individual one and then lift its own limits. Checked before
  // anything changes; the same type with other details is taken.
  if (!kid_protections::store_account_profile(state, d.profile)) {
    return protocol::error_response(403, "The account type of a kid or student account cannot be changed", false);
  }
  // one-way: the protections stay on with the profile
  if (kid) {
    kid_protections::apply_kid_protections(state);
    kid_protections::apply_kid_budget(state);
  }
  return WsResponse{{ResponseKind::AccountProfileSet, protocol::AccountProfileSetData{type}}};
}

// Answered from the stored profile: a kid's client told "individual" would
// offer what the account does not allow.
WsResponse get_account_profile(DaemonState& state) {
  const std::optional<json::Value> stored = state.kid_protections->account_profile();
  const json::Value profile = stored.value_or(json::Value());
  protocol::AccountProfileResultData out;
  out.account_type = kid_protections::account_type(profile);
  out.age_bracket = kid_protections::profile_text(profile, "age_bracket", "ageBracket");
  out.display_name = kid_protections::profile_text(profile, "display_name", "displayName");
  out.guardian_email = kid_protections::profile_text(profile, "guardian_email", "guardianEmail");
  out.org_id = kid_protections::profile_text(profile, "org_id", "orgId");
  out.signed_in = state.gateway_client && state.gateway_client->has_auth_token();
  // the sign-in page sends the browser back to the sign-in relay with the
  // token and this run's state, which the relay checks before it takes it
  if (!state.sign_in_callback.empty() && state.sign_in_state)
    out.sign_in_url =
        fmt::format("{}/desktop/sign-in?redirect_uri={}&state={}", sync::auth_service_url(),
                    http::query_value(state.sign_in_callback), http::query_value(state.sign_in_state->current()));
  if (out.org_id && !out.org_id->empty()) out.organisations.push_back(*out.org_id);
  if (state.project_registry) {
    const auto registry = state.project_registry->read();
    for (const auto& [id, p] : registry->projects) {
      if (p.org_id && !p.org_id->empty() &&
          std::find(out.organisations.begin(), out.organisations.end(), *p.org_id) == out.organisations.end())
        out.organisations.push_back(*p.org_id);
    }
  }
  return WsResponse{{ResponseKind::AccountProfileResult, std::move(out)}};
}

}  // namespace

WsResponse handle_account_profile(const protocol::WsRequest& request, DaemonState& state) {
  // the profile lives in the kid protections' cell
  if (!state.kid_protections) return protocol::not_available_response(request.kind);
  switch (request.kind) {
    case RequestKind::SetAccountProfile:
      return with<RequestKind::SetAccountProfile>(request, [&](const auto& d) { return set_account_profile(state, d); });
    case RequestKind::GetAccountProfile: return get_account_profile(state);
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
