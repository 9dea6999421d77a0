#pragma once
// The workspace search's vocabulary: categories, queries, documents, hits,
// and the SearchBackend interface that every search source implements.
//
// Every operation here blocks the calling thread (SQLite, files, HTTP):
// callers run on the blocking pool, as request handlers do. Failures throw
// std::exception whose what() is the only thing anyone reads of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/value.h"

namespace corvanta::runtime {
class CancellationToken;
}

namespace corvanta::daemon::search {

// The kind of record a document or hit belongs to, in the wire order.
enum class SearchCategory : std::uint8_t { chat, plan, task, file, symbol, agent, bot, changelog, test_result };

inline constexpr SearchCategory kAllCategories[] = {
    SearchCategory::chat, SearchCategory::plan,      SearchCategory::task,
    SearchCategory::file, SearchCategory::symbol,    SearchCategory::agent,
    SearchCategory::bot,  SearchCategory::changelog, SearchCategory::test_result};

// "chat", "plan", ..., "test_result".
std::string_view category_name(SearchCategory c);
// The category whose name is exactly `text` (case matters, no trimming).
std::optional<SearchCategory> parse_search_category(std::string_view text);

struct SearchQuery {
  std::string text;
  // None: every back end is asked. A list, even an empty one: only back
  // ends that answer for one of its categories.
  std::optional<std::vector<SearchCategory>> categories;
  std::optional<std::string> project_id;
  std::uint32_t max_results = 20;
};

struct SearchDocument {
  std::string id;  // one record across all back ends; re-indexing replaces it
  SearchCategory category = SearchCategory::chat;
  std::string title;
  std::string body;
  std::optional<std::string> project_id;
  std::optional<std::string> entity_id;
  std::optional<std::string> sub_id;
  std::string screen;
  std::string metadata_json = "{}";
  std::optional<std::int64_t> timestamp;  // Unix seconds
};

// Where a client opens a hit.
struct SearchDeepLink {
  std::string screen;
  std::optional<std::string> entity_id;
  std::optional<std::string> sub_id;
};

struct SearchHit {
  std::string id;
  SearchCategory category = SearchCategory::chat;
  std::string title;
  std::string snippet;
  float score = 0.0f;  // each source scores on its own scale; higher is better
  SearchDeepLink deep_link;
  json::Value metadata;  // null when the source has none
  std::optional<std::string> timestamp;
};

struct SearchOutcome {
  std::string query;
  std::vector<SearchHit> hits;    // best first, at most max_results
  std::uint64_t total_count = 0;  // distinct hits before the cut
  std::uint64_t latency_ms = 0;
  std::vector<SearchCategory> categories_found;  // ordered by name
  // What failed of the back ends that keep the records' index, one text
  // each ("The hosted search failed: ..."): the hits then miss every
  // record of those back ends, and the search must not pass for empty.
  std::vector<std::string> index_failures;
};

struct SearchStats {
  std::uint64_t indexed_documents = 0;
  std::uint64_t index_size_bytes = 0;
};

// One search source. Implementations are shared between threads and must be
// safe for concurrent use.
class SearchBackend {
 public:
  virtual ~SearchBackend() = default;
  // The categories this source answers for; cheap, no I/O.
  virtual std::vector<SearchCategory> supported_categories() const = 0;
  // A source that keeps the index of the records (chats, tasks, plans,
  // the changelog) names itself here as a person reads it ("the hosted
  // search"): nothing else searches those records, so its failure fails
  // the search. Empty for a source whose hits only add to others'.
  virtual std::string_view index_name() const { return {}; }
  // The hits for `query`, best first, at most max_results; throws on failure.
  // Once `cancel` fires (the caller stopped waiting) the search ends soon,
  // with whatever it has or an error: no work goes on for nobody.
  virtual std::vector<SearchHit> search(const SearchQuery& query, const runtime::CancellationToken& cancel) = 0;
  // Adds the document or replaces the one with the same id; throws on failure.
  virtual void index_document(SearchDocument document) = 0;
  // The batch form of index_document; throws on failure.
  virtual void index_documents(std::vector<SearchDocument> documents) = 0;
  // Removes the document with that id (an unknown id is no error); throws on failure.
  virtual void remove_document(const std::string& id) = 0;
};

}  // namespace corvanta::daemon::search
