// Education, school and parental controls: education mode, the kids budget
// and a parent's limits, handed to the kid protections. Quizzes,
// explanations, progress, learning paths and the school requests are not
// built yet.

#include "bridge/handlers.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/education.h"
#include "kid_protections/education.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::WsResponse;

WsResponse handle_education(const protocol::WsRequest& request, DaemonState& state) {
  if (!state.kid_protections) return protocol::not_available_response(request.kind);
  switch (request.kind) {
    case RequestKind::SetEduMode:
      return with<RequestKind::SetEduMode>(request, [&](const auto& d) {
        return kid_protections::handle_set_edu_mode(state, d.session_id, d.enabled, d.frequency);
      });
    case RequestKind::CheckBudget:
      return with<RequestKind::CheckBudget>(
          request, [&](const auto& d) { return kid_protections::handle_check_budget(state, d.estimated_cost_usd); });
    case RequestKind::GetKidsBudgetStatus:
      // the project is read and not used: every project has the one budget
      return kid_protections::handle_get_kids_budget_status(state);
    case RequestKind::UpdateChildLimits:
      return with<RequestKind::UpdateChildLimits>(
          request, [&](const auto& d) { return kid_protections::handle_update_child_limits(state, d); });
    case RequestKind::ResetChildBudget:
      return with<RequestKind::ResetChildBudget>(
          request, [&](const auto& d) { return kid_protections::handle_reset_child_budget(state, d.child_id); });
    default:
      return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
