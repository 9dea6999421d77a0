// Projects, plans, blueprints, designs and configuration: each kind goes to
// its handler folder; the kinds not built yet answer "not available".

#include <stdexcept>

#include "bridge/handlers.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/projects.h"
#include "handlers/config/config.h"
#include "design_analyzer/design_analyzer.h"
#include "handlers/blueprints/blueprints.h"
#include "handlers/plans/plans.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
namespace config = handlers::config;

namespace {

database::StateDatabase& state_db_of(DaemonState& state) {
  if (!state.state_db) throw std::runtime_error("the state database is not open");
  return *state.state_db;
}

}  // namespace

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
    case RequestKind::GetProviders: return config::handle_get_providers(state);
    case RequestKind::UpdateProvider:
      return with<RequestKind::UpdateProvider>(
          request, [&](const auto& d) { return config::handle_update_provider(state, d.provider_id, d.config); });
    case RequestKind::FetchModels:
      return with<RequestKind::FetchModels>(
          request, [&](const auto& d) { return config::handle_fetch_models(state, d.provider_id); });
    case RequestKind::GetConfig: return config::handle_get_config(state_db_of(state));
    case RequestKind::UpdateConfig:
      return with<RequestKind::UpdateConfig>(
          request, [&](const auto& d) { return config::handle_update_config(state_db_of(state), d.updates); });
    case RequestKind::GetMcpServers: return config::handle_get_mcp_servers(state);
    case RequestKind::UpdateMcpServer:
      return with<RequestKind::UpdateMcpServer>(
          request, [&](const auto& d) { return config::handle_update_mcp_server(state, d.server_id, d.config); });
    case RequestKind::UploadDesign:
      return with<RequestKind::UploadDesign>(request, [&](const auto& d) {
        return design_analyzer::handle_upload_design(state, d.project_id, d.filename, d.data_base64);
      });
    case RequestKind::ListDesigns:
      return with<RequestKind::ListDesigns>(request, [&](const auto& d) {
        return design_analyzer::handle_list_designs(design_analyzer::analyzer_of(state), d.project_id);
      });
    case RequestKind::AnalyzeDesign:
      return with<RequestKind::AnalyzeDesign>(
          request, [&](const auto& d) { return design_analyzer::handle_analyze_design(state, d.design_id); });
    case RequestKind::GetDesignSpec:
      return with<RequestKind::GetDesignSpec>(request, [&](const auto& d) {
        return design_analyzer::handle_get_design_spec(design_analyzer::analyzer_of(state), d.design_id);
      });
    case RequestKind::GenerateDesignCode:
      return with<RequestKind::GenerateDesignCode>(request, [&](const auto& d) {
        return design_analyzer::handle_generate_design_code(state, d.design_id, d.framework, d.component_library);
      });
    default:
      return protocol::not_available_response(request.kind);
  }
#undef CORVANTA_PROJECTS_ARM
}

}  // namespace corvanta::daemon::bridge
