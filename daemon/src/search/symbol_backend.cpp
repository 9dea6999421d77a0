/*
 * Searches the symbol names of the stored repository indexes by walking a snapshot of them in
 * order, with no index of its own. Matches are collected until max_results is reached and only
 * then sorted by score, so the limit goes by position: with a limit of 2, two prefix matches found
 * early keep out an exact match further on.
 */
#include "search/symbol_backend.h"

#include <algorithm>

#include <fmt/format.h>

#include "corvanta/json/value.h"
#include "corvanta/runtime/cancellation.h"
#include "search/text.h"

namespace corvanta::daemon::search {

std::vector<SearchCategory> SymbolBackend::supported_categories() const { return {SearchCategory::symbol}; }

std::vector<SearchHit> SymbolBackend::search(const SearchQuery& query, const runtime::CancellationToken& cancel) {
  std::vector<SearchHit> hits;
  if (!source_ || query.max_results == 0) return hits;
  const std::string needle = lower(query.text);
  for (const auto& entry : source_->snapshot()) {
    // named, not bound: clang 14 cannot capture a structured binding
    const auto& project_id = entry.first;
    const auto& symbols = entry.second;
    if (query.project_id && *query.project_id != project_id) continue;
    if (!symbols || hits.size() >= query.max_results || cancel.is_cancelled()) continue;
    symbols->for_each([&](const SymbolRef& s) {
      // Asked before each symbol, so a cancelled search stops within one step and still returns,
      // sorted, what it has found.
      if (cancel.is_cancelled()) return false;
      const std::string name = lower(s.name);
      const std::size_t at = name.find(needle);
      if (at == std::string::npos) return true;
      SearchHit h;
      // Symbols of one file that start on the same line share this id.
      h.id = fmt::format("sym:{}:{}:{}", project_id, s.file, s.line);
      h.category = SearchCategory::symbol;
      h.title = fmt::format("{} ({})", s.name, lower(s.kind));
      h.snippet = std::string(s.signature);
      // For "parse", the name Parse scores 1.0, parseArgs 0.7 and reparse 0.4. An empty text is
      // found at position 0 of every name.
      h.score = name == needle ? 1.0f : at == 0 ? 0.7f : 0.4f;
      h.deep_link.screen = "files";
      h.deep_link.entity_id = std::string(s.file);
      h.deep_link.sub_id = std::to_string(s.line);
      json::Object meta;
      meta.push_back(json::Member{"project_id", json::Value(project_id)});
      meta.push_back(json::Member{"kind", json::Value(std::string(s.kind))});
      meta.push_back(json::Member{"line", json::Value(static_cast<std::uint64_t>(s.line))});
      meta.push_back(json::Member{"parent", s.parent ? json::Value(std::string(*s.parent)) : json::Value()});
      h.metadata = json::Value(std::move(meta));
      hits.push_back(std::move(h));
      return hits.size() < query.max_results;
    });
  }
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
  if (hits.size() > query.max_results) hits.resize(query.max_results);
  return hits;
}

}  // namespace corvanta::daemon::search
