#pragma once
// The four analysis requests over a project's stored index: clusters, one
// symbol's context, the impact of changing a symbol, and a dependency graph.
// Each takes the project's snapshot from the table and works on it with no
// lock held; none changes anything.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/repo_index.h"

namespace corvanta::daemon::repo_indexer {

class RepoIndexTable;
struct SymbolEdge;

protocol::WsResponse handle_get_code_clusters(const RepoIndexTable& table, const protocol::ProjectIdFieldsData& data);
protocol::WsResponse handle_get_symbol_context(const RepoIndexTable& table,
                                               const protocol::ProjectIdSymbolFqnData& data);
protocol::WsResponse handle_get_impact_analysis(const RepoIndexTable& table,
                                                const protocol::ProjectIdSymbolFqnData& data);
protocol::WsResponse handle_get_dependency_graph(const RepoIndexTable& table,
                                                 const protocol::GetDependencyGraphData& data);

// Breadth-first against the edges from `start`, up to `max_depth` edges:
// every name that reaches the start, once, at its smallest distance, in the
// order found. The start itself is never listed.
std::vector<std::pair<std::string, std::uint8_t>> collect_transitive_callers(const std::vector<SymbolEdge>& edges,
                                                                             const std::string& start,
                                                                             std::uint8_t max_depth);

// Nodes a whole-project graph keeps at most.
inline constexpr std::size_t kMaxGraphNodes = 500;

}  // namespace corvanta::daemon::repo_indexer
