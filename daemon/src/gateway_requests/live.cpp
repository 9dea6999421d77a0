// Live AI sessions over the gateway.

#include "gateway_requests/live.h"

#include <fmt/format.h>

#include <limits>

#include "corvanta/gateway/gateway_client.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/gateway.h"
#include "gateway_requests/answer_fields.h"

namespace corvanta::daemon::gateway_requests {
using corvanta::gateway::GatewayClient;
using corvanta::gateway::GatewayError;
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::live"); }

// A case-sensitive substring test: "Pro plan" is found inside a longer sentence, but "pro plan" is
// not.
bool holds(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The status of an Api error is compared as a number: a port, an id or an
// amount that merely holds the digits in its text must not pick a rule.
bool api_status(const GatewayError& e, std::uint16_t status) {
  return e.kind() == GatewayError::Kind::Api && e.status() == status;
}

// delta_credits: any whole number that fits in 64 signed bits, cut to its
// low 32 bits as a signed number.
std::int32_t delta_or_zero(const json::Value& answer) {
  const json::Value* m = answer.find_last("delta_credits");
  if (m == nullptr) return 0;
  // The cast goes through uint32 to keep the low 32 bits: -5 stays -5, while 4294967295 becomes
  // -1.
  if (m->is_i64()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(m->as_i64()));
  // Covers a number that the reader holds as unsigned. The bound is tested before the cast, so
  // 2^63 and above give 0 instead of some cut-off remainder.
  if (m->is_u64() && m->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(m->as_u64()));
  }
  return 0;
}

}  // namespace

// Picks the bearer token, asks for a session and checks that the answer can be used. Failures are
// thrown or caught as GatewayError and sorted in the catch block, where the first matching rule
// decides the status and the user's message.
WsResponse handle_get_live_token(const GatewayClient& client, const std::optional<std::string>& project_id,
                                 const std::string& persona, bool enable_vision,
                                 const std::optional<std::string>& clerk_jwt) {
  json::Object body;
  body.push_back({"enable_vision", json::Value(enable_vision)});
  body.push_back({"persona", json::Value(persona)});
  // Sent as an explicit null when there is no project, so the member is present in each request.
  body.push_back({"project_id", project_id ? json::Value(*project_id) : json::Value()});
  const json::Value request{std::move(body)};
  try {
    // an empty clerk_jwt is no credential: the client's own token applies
    std::optional<std::string> token = client.get_auth_token();
    if (clerk_jwt && !clerk_jwt->empty()) token = *clerk_jwt;
    // Thrown inside the try so that the catch below turns it into a response, just like an error
    // from the exchange. No request is sent in this case.
    if (!token) throw GatewayError::not_authenticated();
    const json::Value answer = client.post_json_as("/v1/live/token", request, *token);
    protocol::LiveTokenResultData result;
    result.session_id = text_or(answer, "session_id", "");
    result.token = text_or(answer, "token", "");
    result.token_type = text_or(answer, "token_type", "ephemeral");
    result.expires_at = text_or(answer, "expires_at", "");
    result.model = text_or(answer, "model", "gemini-2.0-flash-live-preview");
    // The three limits fall back to the daemon's own constants, so an answer without them reports
    // a deposit of 30, a rate of 6 per minute and 30 minutes.
    result.deposit_credits = count32_or(answer, "deposit_credits", kLiveMinimumDeposit);
    result.rate_credits_per_minute = count32_or(answer, "rate_credits_per_minute", kLiveRatePerMinute);
    result.max_minutes = count32_or(answer, "max_minutes", kLiveMaxMinutes);
    result.balance_after_deposit = number_or(answer, "balance_after_deposit", 0.0);
    // text_or gives "" for a missing or non-string member, so this one test covers missing,
    // mistyped and empty values. The other fields have usable defaults and are not checked.
    if (result.session_id.empty() || result.token.empty()) {
      lg().error("Gateway returned empty session_id or token");
      return protocol::error_response(502, "Live AI session token was empty — check gateway logs", true);
    }
    lg().info("Live session created: {} (deposit={} credits)", result.session_id, result.deposit_credits);
    return WsResponse{{ResponseKind::LiveTokenResult, std::move(result)}};
  } catch (const GatewayError& e) {
    // A view into the exception's own text, valid only while e lives, that is, within this block.
    const std::string_view text = e.what();
    // The order of these rules matters. The plan rule comes first, so an Api error with status 402
    // whose text holds "plan_required" is answered as 403 and not as a lack of credits.
    if (holds(text, "plan_required") || holds(text, "Pro plan")) {
      return protocol::error_response(
          403, "Gemini Live AI requires a Pro plan or higher. Upgrade in Settings → Billing.", false);
    }
    // A lack of credits can show up in three ways: a word in the text, the status of an Api error,
    // or an error kind of its own. The amount in the message is the local constant, not a figure
    // from the gateway.
    if (holds(text, "insufficient_credits") || api_status(e, 402) ||
        e.kind() == GatewayError::Kind::InsufficientCredits) {
      return protocol::error_response(
          402,
          fmt::format("Not enough credits to start a Live session. You need at least {} credits.", kLiveMinimumDeposit),
          false);
    }
    if (e.kind() == GatewayError::Kind::NotAuthenticated || holds(text, "set_auth_token") ||
        holds(text, "Not authenticated")) {
      lg().error("GetLiveToken: gateway auth missing — {}", text);
      return protocol::error_response(401, "Live AI couldn't verify your session. Please sign out and sign back in.",
                                      false);
    }
    // What no rule above claimed. The detail goes to the log only; the user gets a general
    // message, marked recoverable.
    lg().error("GetLiveToken failed: {}", text);
    return protocol::error_response(500, "Live AI is temporarily unavailable. Please try again in a moment.", true);
  }
}

// Reports the duration and returns the gateway's settlement. An answer saying the session is
// already closed counts as success, so repeating the call after a lost response still ends in
// LiveSessionEnded.
WsResponse handle_end_live_session(const GatewayClient& client, const std::string& session_id,
                                   std::uint32_t duration_seconds) {
  json::Object body;
  body.push_back({"duration_seconds", json::Value(duration_seconds)});
  const std::string path = fmt::format("/v1/live/session/{}/end", http::path_segment(session_id));
  try {
    const json::Value answer = client.post_json(path, json::Value(std::move(body)));
    protocol::LiveSessionEndedData ended;
    // The caller's id and duration serve as fallbacks, so the response still identifies the
    // session when the answer leaves them out.
    ended.session_id = text_or(answer, "session_id", session_id);
    ended.duration_seconds = count32_or(answer, "duration_seconds", duration_seconds);
    ended.credits_charged = count32_or(answer, "credits_charged", 0);
    ended.deposit_credits = count32_or(answer, "deposit_credits", kLiveMinimumDeposit);
    // The one signed count here, hence its own reader; count32_or would turn a negative number
    // into its fallback.
    ended.delta_credits = delta_or_zero(answer);
    ended.cost_usd = number_or(answer, "cost_usd", 0.0);
    // The duration is a whole number and is cast because {:.1f} needs a floating-point argument:
    // 90 is logged as "90.0s".
    lg().info("Live session ended: {} ({:.1f}s, {} credits charged)", ended.session_id,
              static_cast<double>(ended.duration_seconds), ended.credits_charged);
    return WsResponse{{ResponseKind::LiveSessionEnded, std::move(ended)}};
  } catch (const GatewayError& e) {
    const std::string_view text = e.what();
    if (holds(text, "session_already_closed") || api_status(e, 409)) {
      // settled before: nothing more is charged
      lg().warn("EndLiveSession: session {} already closed (ok)", session_id);
      // There is no settlement to read on this path, so the caller's id and duration are echoed
      // with the standard deposit of 30 and zero for the other amounts.
      return WsResponse{{ResponseKind::LiveSessionEnded,
                         protocol::LiveSessionEndedData{session_id, duration_seconds, 0, kLiveMinimumDeposit, 0, 0.0}}};
    }
    lg().error("EndLiveSession failed for {}: {}", session_id, text);
    return protocol::error_response(500, fmt::format("Failed to settle Live session billing: {}", text), true);
  }
}

// Works out locally whether a session may start: the plan must qualify and the available credits
// must cover the deposit. Being ineligible is a normal LiveBalanceResult with a reason; an Error
// is given only when the balance cannot be fetched.
WsResponse handle_check_live_balance(const GatewayClient& client) {
  corvanta::gateway::CreditBalance balance;
  try {
    balance = client.get_credit_balance();
  } catch (const GatewayError& e) {
    return protocol::error_response(500, fmt::format("Failed to check Live AI balance: {}", e.what()), true);
  }
  // Purchased credits plus what is left of the monthly allowance. A balance of 10 with 85 of 100
  // used gives 25; with 120 of 100 used the sum is -10 and is raised to 0 below.
  double available = balance.credits_balance + (balance.monthly_included_credits - balance.monthly_credits_used);
  if (available < 0) available = 0;
  protocol::LiveBalanceResultData result;
  const std::string& plan = balance.plan_tier;
  // An exact, case-sensitive match; a tier not listed here, an empty one included, is ineligible
  // whatever its balance.
  if (plan == "pro" || plan == "team" || plan == "enterprise") {
    // The bound is inclusive: exactly 30 credits are enough.
    result.eligible = available >= kLiveMinimumDeposit;
    if (!result.eligible) {
      // {:.0f} rounds an exact half to the even neighbour
      result.reason =
          fmt::format("Need at least {} credits to start a session (have {:.0f})", kLiveMinimumDeposit, available);
    }
  } else {
    result.eligible = false;
    result.reason = fmt::format("Live AI requires Pro plan or higher (current: {})", plan);
  }
  // Filled in for both outcomes, so an ineligible user also sees the plan, balance, deposit and
  // rate.
  result.plan_tier = plan;
  result.balance = available;
  result.required_deposit = kLiveMinimumDeposit;
  result.rate_credits_per_minute = kLiveRatePerMinute;
  return WsResponse{{ResponseKind::LiveBalanceResult, std::move(result)}};
}

}  // namespace corvanta::daemon::gateway_requests
