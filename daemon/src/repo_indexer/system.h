#pragma once
// The four index requests: IndexRepository builds a project's index from the
// request's path and keeps it in the project index table; SearchSymbols,
// GetProjectOverview and GetContext index the registered project's folder
// afresh for each request and keep nothing. They block on the walk and the
// file reads: callers run them on the blocking pool.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/repo_index.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::repo_indexer {

struct RepoIndex;

protocol::WsResponse handle_index_repository(DaemonState& state, const protocol::ProjectIdPathData& data);
protocol::WsResponse handle_search_symbols(DaemonState& state, const protocol::SearchSymbolsData& data);
protocol::WsResponse handle_get_project_overview(DaemonState& state, const protocol::ProjectIdFieldsData& data);
protocol::WsResponse handle_get_context(DaemonState& state, const protocol::GetContextData& data);

struct ProjectOverview {
  std::vector<std::string> frameworks;
  std::vector<std::pair<std::string, std::uint32_t>> languages;  // most files first
  std::vector<std::string> key_files;
  std::vector<std::string> entry_points;
  std::uint32_t total_files = 0;
  std::uint32_t total_symbols = 0;
};

ProjectOverview project_overview(const RepoIndex& index);
// Compact JSON, members in declared order.
std::string write_project_overview_value(const ProjectOverview& overview);

// At most this many IndexingProgress events a second reach the subscribers.
inline constexpr int kProgressEventsPerSecond = 4;

}  // namespace corvanta::daemon::repo_indexer
