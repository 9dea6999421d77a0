#pragma once
// The file-content back end: a literal, case-sensitive line search through
// the files of the registered project roots at the moment of the search,
// without an index. Indexing and removal are accepted and ignored.
//
// Roots: start-up registers every project of the registry (id, path); the
// project handlers add and drop roots as projects come and go.

#include <cstdint>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/search.h"

namespace corvanta::daemon::search {

// One matching line.
struct ContentMatch {
  std::string path;        // relative to the project root
  std::uint32_t line = 0;  // from 1
  std::string text;        // trimmed, at most 120 characters
};

class ContentSearchBackend final : public SearchBackend {
 public:
  static constexpr std::uint32_t kMaxHits = 30;
  static constexpr std::uint64_t kMaxFileBytes = 1'000'000;

  // file only.
  std::vector<SearchCategory> supported_categories() const override;
  // At most min(max_results, 30) hits: the roots of the query's project (all
  // roots without one), each walked until it has that many matches.
  std::vector<SearchHit> search(const SearchQuery& query, const runtime::CancellationToken& cancel) override;
  void index_document(SearchDocument) override {}
  void index_documents(std::vector<SearchDocument>) override {}
  void remove_document(const std::string&) override {}

  // Adds or replaces the root of a project.
  void set_root(const std::string& project_id, const std::string& root);
  // Drops the root of a project; an unknown id is no error.
  void remove_root(const std::string& project_id);
  std::vector<std::pair<std::string, std::string>> roots() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::string> roots_;
};

// The blocking part of a search: each (project id, root) in order, then cut
// to limit; a cancelled search stops walking and returns what it found.
std::vector<SearchHit> walk_and_grep(const std::vector<std::pair<std::string, std::string>>& roots,
                                     std::string_view needle, std::uint32_t limit,
                                     const runtime::CancellationToken& cancel);

}  // namespace corvanta::daemon::search
