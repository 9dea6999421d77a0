/*
 * Builds the engine in its local or cloud form and maps categories to their text names and back.
 * Both builders put back ends in a vector whose order decides which hit wins for a repeated id.
 * The engine's maintenance calls bypass the coordinator and act on the full-text handle, so they
 * do nothing in the cloud form.
 */
#include "search/engine.h"

#include <array>

#include "corvanta/log/log.h"
#include "search/cloud_backend.h"

namespace corvanta::daemon::search {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::search"); }

// Indexed by the enumerator's value, so the order must match SearchCategory. The full-text index
// stores these names in its rows; renaming one leaves old rows unparsable.
constexpr std::array<std::string_view, 9> kNames{"chat",  "plan", "task",      "file",       "symbol",
                                                 "agent", "bot",  "changelog", "test_result"};

}  // namespace

std::string_view category_name(SearchCategory c) { return kNames[static_cast<std::size_t>(c)]; }

std::optional<SearchCategory> parse_search_category(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // The position becomes the value: "task" sits at index 2 and yields the enumerator with value
    // 2.
    if (kNames[i] == text) return static_cast<SearchCategory>(i);
  }
  return std::nullopt;
}

void SearchEngine::force_commit() const {
  if (!fulltext_) return;
  try {
    fulltext_->force_commit();
  } catch (const std::exception& e) {
    lg().warn("Force commit failed: {}", e.what());
  }
}

SearchStats SearchEngine::stats() const {
  SearchStats s;
  if (!fulltext_) return s;
  try {
    s.indexed_documents = fulltext_->document_count();
  } catch (const std::exception&) {
    s.indexed_documents = 0;
  }
  try {
    // An estimate, not a file size: 1000 documents give 512000 bytes.
    s.index_size_bytes = fulltext_->document_count() * 512;
  } catch (const std::exception&) {
    s.index_size_bytes = 0;
  }
  return s;
}

void SearchEngine::shutdown() const {
  if (!fulltext_) return;
  try {
    // Waits for a background check, stops the commit loop, then commits; later writes to the index
    // throw.
    fulltext_->close();
  } catch (const std::exception& e) {
    lg().warn("Force commit failed: {}", e.what());
  }
}

std::shared_ptr<SearchEngine> create_search_engine(const std::filesystem::path& index_folder,
                                                   std::shared_ptr<const SymbolSource> symbols,
                                                   FullTextBackend::Options options) {
  // Opened first, so a failure here leaves nothing else built.
  auto fulltext = FullTextBackend::open(index_folder, options);
  auto content = std::make_shared<ContentSearchBackend>();
  std::vector<std::unique_ptr<SearchBackend>> backends;
  backends.push_back(std::make_unique<SharedBackend<FullTextBackend>>(fulltext));
  backends.push_back(std::make_unique<SharedBackend<ContentSearchBackend>>(content));
  backends.push_back(std::make_unique<SymbolBackend>(std::move(symbols)));
  return std::make_shared<SearchEngine>(SearchCoordinator(std::move(backends)), std::move(content), std::move(fulltext));
}

std::shared_ptr<SearchEngine> create_cloud_search_engine(std::string base_url, std::string token) {
  auto content = std::make_shared<ContentSearchBackend>();
  std::vector<std::unique_ptr<SearchBackend>> backends;
  backends.push_back(std::make_unique<CloudSearchBackend>(std::move(base_url), std::move(token)));
  backends.push_back(std::make_unique<SharedBackend<ContentSearchBackend>>(content));
  return std::make_shared<SearchEngine>(SearchCoordinator(std::move(backends)), std::move(content), nullptr);
}

}  // namespace corvanta::daemon::search
