#include "search/coordinator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "corvanta/log/log.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/cancellation.h"
#include "search/query.h"

namespace corvanta::daemon::search {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::search::coordinator"); }

// What one back end's search left for the waiting caller. Shared with the
// pool job, so a search cut by the time limit can still finish and drop it.
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::vector<SearchHit> hits;
  std::string error;
  bool failed = false;
  // a text the query language refuses: no hits, but nothing is broken
  bool refused = false;
};

bool serves(const SearchBackend& backend, const std::vector<SearchCategory>& wanted) {
  for (SearchCategory c : backend.supported_categories()) {
    if (std::find(wanted.begin(), wanted.end(), c) != wanted.end()) return true;
  }
  return false;
}

}  // namespace

std::chrono::milliseconds backend_time_limit_from_environment() {
  if (const char* v = std::getenv("CORVANTA_SEARCH_TIMEOUT_SECS")) {
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (end != v && *end == '\0' && n > 0 && n < 86'400) return std::chrono::seconds(n);
  }
  return std::chrono::seconds(10);
}

SearchCoordinator::SearchCoordinator(std::vector<std::unique_ptr<SearchBackend>> backends,
                                     std::chrono::milliseconds time_limit)
    : time_limit_(time_limit) {
  for (auto& b : backends) backends_.push_back(std::shared_ptr<SearchBackend>(std::move(b)));
}

SearchOutcome merge_hits(std::string query_text, std::vector<SearchHit> flattened, std::uint32_t max_results) {
  SearchOutcome out;
  out.query = std::move(query_text);
  std::unordered_set<std::string> seen;
  seen.reserve(flattened.size());
  for (auto& hit : flattened) {
    if (seen.insert(hit.id).second) out.hits.push_back(std::move(hit));
  }
  out.total_count = out.hits.size();
  // A NaN score ranks below every number: compared as "equal to
  // everything" it would break the sort's ordering rule and scramble the
  // order of the hits around it.
  auto rank = [](float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; };
  std::stable_sort(out.hits.begin(), out.hits.end(),
                   [&](const SearchHit& a, const SearchHit& b) { return rank(a.score) > rank(b.score); });
  if (out.hits.size() > max_results) out.hits.resize(max_results);
  std::set<std::string_view> names;
  for (const auto& hit : out.hits) names.insert(category_name(hit.category));
  for (std::string_view n : names) out.categories_found.push_back(*parse_search_category(n));
  return out;
}

SearchOutcome SearchCoordinator::search(const SearchQuery& query) const {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<SearchBackend>> selected;
  for (const auto& b : backends_) {
    if (!query.categories || serves(*b, *query.categories)) selected.push_back(b);
  }
  std::vector<std::shared_ptr<Pending>> pending;
  auto shared_query = std::make_shared<const SearchQuery>(query);
  // Fired once this search stops waiting, whether every back end answered
  // or the time limit passed: a back end still at work then ends its walk
  // or query instead of running on for nobody.
  const runtime::CancellationToken cancel;
  for (const auto& b : selected) {
    auto p = std::make_shared<Pending>();
    pending.push_back(p);
    runtime::blocking_pool().submit([b, p, shared_query, cancel] {
      std::vector<SearchHit> hits;
      std::string error;
      bool failed = false;
      bool refused = false;
      try {
        hits = b->search(*shared_query, cancel);
      } catch (const QueryError& e) {
        failed = refused = true;
        error = e.what();
      } catch (const std::exception& e) {
        failed = true;
        error = e.what();
      } catch (...) {
        failed = true;
        error = "unknown failure";
      }
      std::lock_guard lock(p->mutex);
      p->hits = std::move(hits);
      p->error = std::move(error);
      p->failed = failed;
      p->refused = refused;
      p->done = true;
      p->cv.notify_all();
    });
  }
  // every back end gets the same deadline, counted from the search's start
  const auto deadline = started + time_limit_;
  std::vector<SearchHit> flattened;
  std::vector<std::string> index_failures;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const auto& p = pending[i];
    const std::string_view index = selected[i]->index_name();
    std::unique_lock lock(p->mutex);
    if (!p->cv.wait_until(lock, deadline, [&] { return p->done; })) {
      const std::string error = fmt::format("no answer within {} ms", time_limit_.count());
      lg().warn("Search backend error: {}", error);
      if (!index.empty()) index_failures.push_back(fmt::format("{} gave {}", index, error));
      continue;
    }
    if (p->failed) {
      lg().warn("Search backend error: {}", p->error);
      if (!index.empty() && !p->refused) index_failures.push_back(fmt::format("{} failed: {}", index, p->error));
      continue;
    }
    for (auto& h : p->hits) flattened.push_back(std::move(h));
  }
  cancel.cancel();
  SearchOutcome out = merge_hits(query.text, std::move(flattened), query.max_results);
  out.index_failures = std::move(index_failures);
  out.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return out;
}

void SearchCoordinator::index_document(const SearchDocument& document) const {
  for (const auto& b : backends_) {
    try {
      b->index_document(document);
    } catch (const std::exception& e) {
      lg().warn("Search index_document failed: {}", e.what());
    }
  }
}

void SearchCoordinator::remove_document(const std::string& id) const {
  for (const auto& b : backends_) {
    try {
      b->remove_document(id);
    } catch (const std::exception& e) {
      lg().warn("Search remove_document failed: {}", e.what());
    }
  }
}

}  // namespace corvanta::daemon::search
