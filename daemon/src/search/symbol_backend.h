#pragma once
// The symbol back end: finds symbols of the stored repository indexes by
// name. It builds nothing itself; indexing and removal are ignored.
//
// The seam to the repository index: a SymbolSource hands out, per project,
// an immutable snapshot of its symbols. Taking the snapshots holds the
// table's lock only while the pointers are copied, so a search never holds
// up the storing of an index (nor the other way round).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/search.h"

namespace corvanta::daemon::search {

// One symbol as the back end reads it.
struct SymbolRef {
  std::string_view name;
  std::string_view kind;   // Function, Method, Class, Struct, Enum, Interface, Trait, Module, Constant, Type
  std::string_view file;   // relative to the indexed tree's root
  std::uint32_t line = 0;  // from 1
  std::string_view signature;
  std::optional<std::string_view> parent;
};

// The symbols of one stored index, in index order; immutable.
class ProjectSymbols {
 public:
  virtual ~ProjectSymbols() = default;
  // Calls fn for each symbol in index order until it returns false.
  virtual void for_each(const std::function<bool(const SymbolRef&)>& fn) const = 0;
};

// The table of stored repository indexes.
class SymbolSource {
 public:
  virtual ~SymbolSource() = default;
  // Every stored index by project id, in the table's order.
  virtual std::vector<std::pair<std::string, std::shared_ptr<const ProjectSymbols>>> snapshot() const = 0;
};

class SymbolBackend final : public SearchBackend {
 public:
  // A null source has no indexes.
  explicit SymbolBackend(std::shared_ptr<const SymbolSource> source) : source_(std::move(source)) {}

  std::vector<SearchCategory> supported_categories() const override;
  // Symbols whose lower-cased name holds the lower-cased text: 1.0 exact,
  // 0.7 prefix, 0.4 elsewhere; the first max_results in table and index
  // order, then sorted (stable). Never throws.
  std::vector<SearchHit> search(const SearchQuery& query, const runtime::CancellationToken& cancel) override;
  void index_document(SearchDocument) override {}
  void index_documents(std::vector<SearchDocument>) override {}
  void remove_document(const std::string&) override {}

 private:
  std::shared_ptr<const SymbolSource> source_;
};

}  // namespace corvanta::daemon::search
