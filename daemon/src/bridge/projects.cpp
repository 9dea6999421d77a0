// Projects, plans, blueprints, designs and configuration: each kind goes to
// its handler folder; the kinds not built yet answer "not available".

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/projects.h"
#include "design_analyzer/design_analyzer.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;

protocol::WsResponse handle_projects(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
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
}

}  // namespace corvanta::daemon::bridge
