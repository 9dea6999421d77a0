#pragma once
// What extraction finds in one source file: the declarations of the
// repository index, each with its kind, line, display signature, enclosing
// type and the file's imports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::daemon::repo_indexer {

enum class SymbolKind : std::uint8_t {
  Function,
  Method,
  Class,
  Struct,
  Enum,
  Interface,
  Trait,
  Module,
  Constant,
  Type
};

// "Function", "Method", ... as the index's own answers show a kind.
std::string_view kind_display(SymbolKind k);
// "function", "method", ... as the analysis answers show it.
std::string_view kind_lower(SymbolKind k);

struct IndexedSymbol {
  std::string name;
  std::string file;                   // relative path of the defining file
  std::string signature;              // one line for display
  std::vector<std::string> imports;   // the file's imports (Python: up to this line)
  std::vector<std::string> calls;     // bare names this declaration calls; extraction fills none
  std::optional<std::string> parent;  // the enclosing type, for methods only
  std::uint32_t line = 0;             // 1-based
  SymbolKind kind = SymbolKind::Function;

  bool operator==(const IndexedSymbol&) const = default;
};

// The declarations of one file, in line order. `language` is the walk's
// language text ("rust", "typescript", "javascript", "tsx", "jsx", "python",
// "go"); any other gives none, and so does content that is not valid UTF-8.
// Never fails.
std::vector<IndexedSymbol> extract_symbols(std::string_view file, std::string_view content, std::string_view language);
std::vector<IndexedSymbol> extract_rust_symbols(std::string_view content, std::string_view file);
std::vector<IndexedSymbol> extract_typescript_symbols(std::string_view content, std::string_view file);

}  // namespace corvanta::daemon::repo_indexer
