#pragma once
// The education family's requests that the kid protections answer:
// education mode, the kids budget of "default" and a parent's limits and
// budget reset. Each runs on the blocking pool.
//
// A parent's change goes to the backend first and is made here only once
// the backend took it (then saved at once): a change that did not arrive
// there (no sign-in, a failed send, a refusal) is answered with the
// backend's failure and changes nothing. A limit the request leaves out
// stays as it is. A kid or student account cannot change them at all.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "corvanta/protocol/envelope.h"
#include "kid_protections/backend.h"

namespace corvanta::protocol {
struct UpdateChildLimitsData;
}
namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::kid_protections {

// Logs the request; switching the mode on sets the filter Strict, switching
// it off lowers nothing. Answers EduModeSet with the three values.
protocol::WsResponse handle_set_edu_mode(DaemonState& state, const std::string& session_id, bool enabled,
                                         const std::string& frequency);
// The budget check of "default" for an estimated cost: BudgetCheckResult.
protocol::WsResponse handle_check_budget(DaemonState& state, double estimated_cost_usd);
// The daily token budget of "default": KidsBudgetStatusResult.
protocol::WsResponse handle_get_kids_budget_status(DaemonState& state);

// The limits body sent to the backend: only the limits given, keys sorted.
std::string child_limits_body(const protocol::UpdateChildLimitsData& limits);
// Refused (403) from a kid or student account before anything changes.
// Else the limits apply here first (a cap left out is cleared), then go to
// the backend; ChildLimitsUpdated says in backend_error when the backend
// did not take them, and they are then kept to be sent again.
protocol::WsResponse handle_update_child_limits(DaemonState& state, const protocol::UpdateChildLimitsData& limits,
                                                std::chrono::milliseconds limit = kBackendLimit);
// Sends the limits that the backend did not take yet (at start and at each
// parental-control pass); what it takes stops waiting. Blocks.
void retry_pending_child_limits(DaemonState& state);
// Refused (403) from a kid or student account; else the day's spending is
// reset here, then the backend is asked, and ChildBudgetReset says in
// backend_error when it did not take the reset.
protocol::WsResponse handle_reset_child_budget(DaemonState& state, const std::string& child_id,
                                               std::chrono::milliseconds limit = kBackendLimit);

}  // namespace corvanta::daemon::kid_protections
