// Projects, plans, blueprints, designs and configuration: each kind goes to
// its handler folder; the kinds not built yet answer "not available".

#include <stdexcept>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/projects.h"
#include "design_analyzer/design_analyzer.h"
#include "handlers/blueprints/blueprints.h"
#include "handlers/changelog/changelog.h"
#include "handlers/config/config.h"
#include "handlers/git/trust.h"
#include "handlers/plans/plans.h"
#include "handlers/projects/project_file.h"
#include "handlers/projects/projects.h"
#include "handlers/system/system.h"
#include "routing/handlers.h"
#include "state/daemon_state.h"
#include "state/node_registry.h"

namespace corvanta::daemon::routing {
using protocol::RequestKind;
namespace config = handlers::config;
namespace projects = handlers::projects;
namespace changelog = handlers::changelog;
namespace sys = handlers::system;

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
  case RequestKind::Kind: return with<RequestKind::Kind>(request, [&](const auto& d) { return fn(state, d); });
  switch (request.kind) {
    CORVANTA_PROJECTS_ARM(ListPlans, plans::handle_list_plans)
    CORVANTA_PROJECTS_ARM(GetPlan, plans::handle_get_plan)
    CORVANTA_PROJECTS_ARM(CreatePlan, plans::handle_create_plan)
    CORVANTA_PROJECTS_ARM(UpdatePlan, plans::handle_update_plan)
    CORVANTA_PROJECTS_ARM(DeletePlan, plans::handle_delete_plan)
    CORVANTA_PROJECTS_ARM(CloneBlueprint, blueprints::handle_clone_blueprint)
    CORVANTA_PROJECTS_ARM(GetBlueprintStatus, blueprints::handle_get_blueprint_status)
    CORVANTA_PROJECTS_ARM(ReadProjectFile, projects::handle_read_project_file)
    CORVANTA_PROJECTS_ARM(GetProjectTrust, handlers::git::handle_get_project_trust)
    CORVANTA_PROJECTS_ARM(SetProjectTrust, handlers::git::handle_set_project_trust)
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
    case RequestKind::ListProjects:
      return with<RequestKind::ListProjects>(
          request, [&](const auto& d) { return projects::handle_list_projects(state, d.org_id); });
    case RequestKind::GetProject:
      return with<RequestKind::GetProject>(request,
                                           [&](const auto& d) { return projects::handle_get_project(state, d.id); });
    case RequestKind::CreateProject:
      return with<RequestKind::CreateProject>(request,
                                              [&](const auto& d) { return projects::handle_create_project(state, d); });
    case RequestKind::UpdateProject:
      return with<RequestKind::UpdateProject>(request,
                                              [&](const auto& d) { return projects::handle_update_project(state, d); });
    case RequestKind::DeleteProject:
      return with<RequestKind::DeleteProject>(
          request, [&](const auto& d) { return projects::handle_delete_project(state, d.id); });
    case RequestKind::OpenProject:
      return with<RequestKind::OpenProject>(request,
                                            [&](const auto& d) { return projects::handle_open_project(state, d.id); });
    case RequestKind::CloseProject:
      return with<RequestKind::CloseProject>(request,
                                             [&](const auto& d) { return projects::handle_close_project(d.id); });
    case RequestKind::GetProjectConfig:
      return with<RequestKind::GetProjectConfig>(
          request, [&](const auto& d) { return projects::handle_get_project_config(d.project_path); });
    // the request's project_id is not a filter: the changelog is the daemon's
    case RequestKind::GetChangelog:
      return with<RequestKind::GetChangelog>(
          request, [&](const auto& d) { return changelog::handle_get_changelog(state.changelog_store.get(), d.limit); });
    case RequestKind::GetNodeInfo: return sys::handle_get_node_info(state.ws_port);
    // GetSystemInfo, RegisterNode and ListNodes wait on a timer or on
    // another machine: the router runs them as coroutines (routing/router.cpp)
    // and never calls here for them
    default: return protocol::not_available_response(request.kind);
  }
#undef CORVANTA_PROJECTS_ARM
}

}  // namespace corvanta::daemon::routing
