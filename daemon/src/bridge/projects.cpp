// Projects, plans, blueprints, designs and configuration: each kind goes to
// its handler folder; the kinds not built yet answer "not available".

#include "bridge/handlers.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/projects.h"
#include "handlers/blueprints/blueprints.h"
#include "handlers/plans/plans.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;

protocol::WsResponse handle_projects(const protocol::WsRequest& request, DaemonState& state) {
  namespace plans = handlers::plans;
  namespace blueprints = handlers::blueprints;
#define CORVANTA_PROJECTS_ARM(Kind, fn) \
  case RequestKind::Kind:               \
    return with<RequestKind::Kind>(request, [&](const auto& d) { return fn(state, d); });
  switch (request.kind) {
    CORVANTA_PROJECTS_ARM(ListPlans, plans::handle_list_plans)
    CORVANTA_PROJECTS_ARM(GetPlan, plans::handle_get_plan)
    CORVANTA_PROJECTS_ARM(CreatePlan, plans::handle_create_plan)
    CORVANTA_PROJECTS_ARM(UpdatePlan, plans::handle_update_plan)
    CORVANTA_PROJECTS_ARM(DeletePlan, plans::handle_delete_plan)
    CORVANTA_PROJECTS_ARM(CloneBlueprint, blueprints::handle_clone_blueprint)
    CORVANTA_PROJECTS_ARM(GetBlueprintStatus, blueprints::handle_get_blueprint_status)
    default:
      return protocol::not_available_response(request.kind);
  }
#undef CORVANTA_PROJECTS_ARM
}

}  // namespace corvanta::daemon::bridge
