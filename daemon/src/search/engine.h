#pragma once
// The daemon's search engine: the coordinator over its back ends, and
// direct handles of the full-text and content back ends (the same instances
// the coordinator reaches through SharedBackend).
//
// Local configuration: full-text, content, symbols, in that order. Cloud
// configuration (CORVANTA_SEARCH_CLOUD_URL set): cloud, content.

#include <filesystem>
#include <memory>
#include <string>

#include "search/content_backend.h"
#include "search/coordinator.h"
#include "search/fulltext_backend.h"
#include "search/search.h"
#include "search/symbol_backend.h"

namespace corvanta::daemon::search {

// A back end shared between the coordinator and another holder: every
// operation is forwarded unchanged.
template <class T>
class SharedBackend final : public SearchBackend {
 public:
  explicit SharedBackend(std::shared_ptr<T> inner) : inner_(std::move(inner)) {}
  std::vector<SearchCategory> supported_categories() const override { return inner_->supported_categories(); }
  std::string_view index_name() const override { return inner_->index_name(); }
  std::vector<SearchHit> search(const SearchQuery& query, const runtime::CancellationToken& cancel) override {
    return inner_->search(query, cancel);
  }
  void index_document(SearchDocument d) override { inner_->index_document(std::move(d)); }
  void index_documents(std::vector<SearchDocument> d) override { inner_->index_documents(std::move(d)); }
  void remove_document(const std::string& id) override { inner_->remove_document(id); }

 private:
  std::shared_ptr<T> inner_;
};

class SearchEngine {
 public:
  SearchEngine(SearchCoordinator coordinator, std::shared_ptr<ContentSearchBackend> content,
               std::shared_ptr<FullTextBackend> fulltext)
      : coordinator_(std::move(coordinator)), content_(std::move(content)), fulltext_(std::move(fulltext)) {}

  // Never throws; failing back ends are logged and skipped, and those that
  // keep the index are named in the outcome's index_failures.
  SearchOutcome search(const SearchQuery& query) const { return coordinator_.search(query); }
  // Failures are logged, never thrown.
  void index_document(const SearchDocument& document) const { coordinator_.index_document(document); }
  // For the watcher and the subsystems that delete chats, tasks and plans.
  void remove_document(const std::string& id) const { coordinator_.remove_document(id); }
  // Commits the full-text index now; a failure is logged.
  void force_commit() const;
  // The full-text index's live documents and 512 bytes per document; 0 and
  // 0 without one or when counting fails.
  SearchStats stats() const;
  // Orderly shutdown: commits what the full-text index holds uncommitted.
  void shutdown() const;

  const std::shared_ptr<ContentSearchBackend>& content() const { return content_; }
  const std::shared_ptr<FullTextBackend>& fulltext() const { return fulltext_; }

 private:
  SearchCoordinator coordinator_;
  std::shared_ptr<ContentSearchBackend> content_;
  std::shared_ptr<FullTextBackend> fulltext_;
};

// Opens the full-text index in `index_folder` with `options` (throws its
// error; a check in the background throws from the index's calls), then
// builds the content back end without roots and the symbol back end over
// `symbols` (null: no indexes).
std::shared_ptr<SearchEngine> create_search_engine(const std::filesystem::path& index_folder,
                                                   std::shared_ptr<const SymbolSource> symbols,
                                                   FullTextBackend::Options options = {});
// Does not fail.
std::shared_ptr<SearchEngine> create_cloud_search_engine(std::string base_url, std::string token);

}  // namespace corvanta::daemon::search
