#pragma once
// The project index table as the search engine's symbol source: each stored
// index is handed out as an immutable snapshot of its symbols.

#include <memory>

#include "search/symbol_backend.h"

namespace corvanta::daemon::repo_indexer {

class RepoIndexTable;

std::shared_ptr<const search::SymbolSource> symbol_source(std::shared_ptr<const RepoIndexTable> table);

}  // namespace corvanta::daemon::repo_indexer
