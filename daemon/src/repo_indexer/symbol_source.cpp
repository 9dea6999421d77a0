/*
 * Adapts the project index table to the interfaces the search engine reads. A snapshot copies the
 * table's pointers once and wraps each index, so a search goes on over the index it started with
 * even when a newer one replaces it in the table.
 */
#include "repo_indexer/symbol_source.h"

#include "repo_indexer/repo_index.h"

namespace corvanta::daemon::repo_indexer {
namespace {

// Keeps the index alive while a search reads it; the index never changes.
class IndexSymbols final : public search::ProjectSymbols {
 public:
  explicit IndexSymbols(std::shared_ptr<const RepoIndex> index) : index_(std::move(index)) {}
  // Visits symbols in index order until `fn` returns false. The reference passed to `fn` is to a
  // local of this loop, so it ends with the call.
  void for_each(const std::function<bool(const search::SymbolRef&)>& fn) const override {
    for (const auto& s : index_->symbols) {
      search::SymbolRef ref{s.name, kind_display(s.kind), s.file, s.line, s.signature, std::nullopt};
      if (s.parent) ref.parent = *s.parent;
      if (!fn(ref)) return;
    }
  }

 private:
  std::shared_ptr<const RepoIndex> index_;
};

class TableSource final : public search::SymbolSource {
 public:
  explicit TableSource(std::shared_ptr<const RepoIndexTable> table) : table_(std::move(table)) {}
  std::vector<std::pair<std::string, std::shared_ptr<const search::ProjectSymbols>>> snapshot() const override {
    std::vector<std::pair<std::string, std::shared_ptr<const search::ProjectSymbols>>> out;
    for (auto& [id, index] : table_->all()) {
      // Null entries are dropped here because IndexSymbols dereferences its index unchecked. The
      // move takes the pointer from the copied list; the table keeps its own.
      if (index) out.emplace_back(id, std::make_shared<IndexSymbols>(std::move(index)));
    }
    return out;
  }

 private:
  std::shared_ptr<const RepoIndexTable> table_;
};

}  // namespace

// `table` must not be null: snapshot() uses it without a test.
std::shared_ptr<const search::SymbolSource> symbol_source(std::shared_ptr<const RepoIndexTable> table) {
  return std::make_shared<TableSource>(std::move(table));
}

}  // namespace corvanta::daemon::repo_indexer
