#pragma once
// The coordinator: hands every search, indexing and removal to an ordered
// list of back ends and merges their hits. The order is fixed at
// construction; it is the order of indexing calls and of the merge.

#include <chrono>
#include <memory>
#include <vector>

#include "search/search.h"

namespace corvanta::daemon::search {

// The time a back end's search may take before it counts as failed: the
// environment variable CORVANTA_SEARCH_TIMEOUT_SECS when it is a positive
// whole number, else 10 s.
std::chrono::milliseconds backend_time_limit_from_environment();

class SearchCoordinator {
 public:
  SearchCoordinator(std::vector<std::unique_ptr<SearchBackend>> backends,
                    std::chrono::milliseconds time_limit = backend_time_limit_from_environment());

  // Asks every back end that serves one of the query's categories (all of
  // them when it names none) at the same time, each on the blocking pool;
  // one that fails or passes the time limit is logged and contributes
  // nothing; when it keeps the index, the outcome's index_failures says so
  // (a text its query language refuses is no failure). When the search stops waiting, the back ends' cancellation
  // token fires, so one still at work stops too. Keeps the first hit of
  // each id, sorts by score (stable; NaN counts as equal) and cuts to
  // max_results. Never throws.
  SearchOutcome search(const SearchQuery& query) const;
  // Each back end in turn; a failure is logged and the next goes on.
  void index_document(const SearchDocument& document) const;
  void remove_document(const std::string& id) const;

  std::size_t backend_count() const { return backends_.size(); }

 private:
  std::vector<std::shared_ptr<SearchBackend>> backends_;
  std::chrono::milliseconds time_limit_;
};

// The merge of one search, apart from the fan-out: first id wins, stable
// sort by score with NaN below every number, cut to max_results, categories by name.
SearchOutcome merge_hits(std::string query_text, std::vector<SearchHit> flattened, std::uint32_t max_results);

}  // namespace corvanta::daemon::search
