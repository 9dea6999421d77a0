// Repository index and symbol map: the four index requests and the four
// analysis requests over a project's stored index.

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/repo_index.h"
#include "repo_indexer/analysis.h"
#include "repo_indexer/repo_index.h"
#include "repo_indexer/system.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::WsResponse;

WsResponse handle_repo_index(const protocol::WsRequest& request, DaemonState& state) {
  namespace ri = repo_indexer;
  if (!state.repo_index_table) return protocol::not_available_response(request.kind);
  const ri::RepoIndexTable& table = *state.repo_index_table;
  switch (request.kind) {
    case RequestKind::IndexRepository:
      return with<RequestKind::IndexRepository>(request,
                                                [&](const auto& d) { return ri::handle_index_repository(state, d); });
    case RequestKind::SearchSymbols:
      return with<RequestKind::SearchSymbols>(request,
                                              [&](const auto& d) { return ri::handle_search_symbols(state, d); });
    case RequestKind::GetProjectOverview:
      return with<RequestKind::GetProjectOverview>(
          request, [&](const auto& d) { return ri::handle_get_project_overview(state, d); });
    case RequestKind::GetContext:
      return with<RequestKind::GetContext>(request, [&](const auto& d) { return ri::handle_get_context(state, d); });
    case RequestKind::GetImpactAnalysis:
      return with<RequestKind::GetImpactAnalysis>(
          request, [&](const auto& d) { return ri::handle_get_impact_analysis(table, d); });
    case RequestKind::GetSymbolContext:
      return with<RequestKind::GetSymbolContext>(
          request, [&](const auto& d) { return ri::handle_get_symbol_context(table, d); });
    case RequestKind::GetCodeClusters:
      return with<RequestKind::GetCodeClusters>(request,
                                                [&](const auto& d) { return ri::handle_get_code_clusters(table, d); });
    case RequestKind::GetDependencyGraph:
      return with<RequestKind::GetDependencyGraph>(
          request, [&](const auto& d) { return ri::handle_get_dependency_graph(table, d); });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
