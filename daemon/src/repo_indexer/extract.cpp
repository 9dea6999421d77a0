// Per-language extraction: one pass over the lines with the fixed patterns,
// plus whole-text searches for the imports.

#include <fmt/format.h>

#include "corvanta/text/utf8.h"
#include "repo_indexer/regex_patterns.h"
#include "repo_indexer/symbols.h"

namespace corvanta::daemon::repo_indexer {

namespace {

using P = Pattern;

std::string_view trim(std::string_view s) { return text::trim_unicode_whitespace(s); }

// The lines of `content`: split at line feeds, a carriage return right before
// a line feed dropped with it, no empty line after a final line feed.
template <class F>
void for_each_line(std::string_view content, F&& f) {
  std::uint32_t number = 0;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = content.substr(pos);
      pos = content.size();
    } else {
      line = content.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }
    f(++number, line);
  }
}

bool starts_with_blank(std::string_view raw) { return !raw.empty() && (raw[0] == ' ' || raw[0] == '\t'); }

// A "}" alone at column 0 closes an impl or class scope.
bool is_closing_line(std::string_view raw, std::string_view t) { return t == "}" && !starts_with_blank(raw); }

struct Builder {
  std::string_view file;
  std::vector<IndexedSymbol> out;

  void add(SymbolKind kind, std::string_view name, std::string signature, std::uint32_t line,
           const std::vector<std::string>& imports, std::optional<std::string> parent = std::nullopt) {
    IndexedSymbol s;
    s.name = std::string(name);
    s.file = std::string(file);
    s.signature = std::move(signature);
    s.imports = imports;
    s.parent = std::move(parent);
    s.line = line;
    s.kind = kind;
    out.push_back(std::move(s));
  }
  // Whether a record of that name was made on that line already.
  bool has(std::string_view name, std::uint32_t line) const {
    for (auto it = out.rbegin(); it != out.rend() && it->line == line; ++it)
      if (it->name == name) return true;
    return false;
  }
};

}  // namespace

std::string_view kind_display(SymbolKind k) {
  static constexpr std::string_view names[] = {"Function",  "Method", "Class",  "Struct",   "Enum",
                                               "Interface", "Trait",  "Module", "Constant", "Type"};
  return names[static_cast<std::size_t>(k)];
}

std::string_view kind_lower(SymbolKind k) {
  static constexpr std::string_view names[] = {"function",  "method", "class",  "struct",   "enum",
                                               "interface", "trait",  "module", "constant", "type"};
  return names[static_cast<std::size_t>(k)];
}

std::vector<IndexedSymbol> extract_rust_symbols(std::string_view content, std::string_view file) {
  // the patterns match without checking their subject
  if (!text::is_valid_utf8(content)) return {};
  std::vector<std::string> imports;
  find_all(P::RUST_USE, content, [&](const Captures& m) { imports.emplace_back(trim(m[1])); });
  Builder b{file, {}};
  std::optional<std::string> impl;
  for_each_line(content, [&](std::uint32_t n, std::string_view raw) {
    const std::string_view t = trim(raw);
    if (auto m = find(P::RUST_IMPL, t)) impl = std::string((*m)[2]);
    if (is_closing_line(raw, t)) impl.reset();
    if (auto m = find(P::RUST_FN, raw)) {
      const auto& g = *m;
      const std::string_view ret = trim(g[4]);
      std::string sig = ret.empty() ? fmt::format("fn {}{}({})", g[1], g[2], g[3])
                                    : fmt::format("fn {}{}({}) -> {}", g[1], g[2], g[3], ret);
      b.add(impl ? SymbolKind::Method : SymbolKind::Function, g[1], std::move(sig), n, imports, impl);
    }
    if (auto m = find(P::RUST_STRUCT, t))
      b.add(SymbolKind::Struct, (*m)[1], fmt::format("struct {}", (*m)[1]), n, imports);
    if (auto m = find(P::RUST_ENUM, t)) b.add(SymbolKind::Enum, (*m)[1], fmt::format("enum {}", (*m)[1]), n, imports);
    if (auto m = find(P::RUST_TRAIT, t))
      b.add(SymbolKind::Trait, (*m)[1], fmt::format("trait {}", (*m)[1]), n, imports);
    if (auto m = find(P::RUST_MOD, t)) b.add(SymbolKind::Module, (*m)[1], fmt::format("mod {}", (*m)[1]), n, imports);
    if (auto m = find(P::RUST_CONST, t))
      b.add(SymbolKind::Constant, (*m)[1], fmt::format("const {}: {}", (*m)[1], trim((*m)[2])), n, imports);
    if (auto m = find(P::RUST_TYPE, t))
      b.add(SymbolKind::Type, (*m)[1], fmt::format("type {} = {}", (*m)[1], trim((*m)[2])), n, imports);
  });
  return std::move(b.out);
}

std::vector<IndexedSymbol> extract_typescript_symbols(std::string_view content, std::string_view file) {
  // the patterns match without checking their subject
  if (!text::is_valid_utf8(content)) return {};
  std::vector<std::string> imports;
  find_all(P::TS_IMPORT, content,
           [&](const Captures& m) { imports.push_back(fmt::format("{} from \"{}\"", m[1], m[2])); });
  Builder b{file, {}};
  std::optional<std::string> cls;
  for_each_line(content, [&](std::uint32_t n, std::string_view raw) {
    const std::string_view t = trim(raw);
    if (auto m = find(P::TS_CLASS, t)) {
      b.add(SymbolKind::Class, (*m)[1], fmt::format("class {}", (*m)[1]), n, imports);
      cls = std::string((*m)[1]);
    }
    if (auto m = find(P::TS_INTERFACE, t))
      b.add(SymbolKind::Interface, (*m)[1], fmt::format("interface {}", (*m)[1]), n, imports);
    if (auto m = find(P::TS_TYPE, t)) b.add(SymbolKind::Type, (*m)[1], fmt::format("type {}", (*m)[1]), n, imports);
    if (auto m = find(P::TS_ENUM, t)) b.add(SymbolKind::Enum, (*m)[1], fmt::format("enum {}", (*m)[1]), n, imports);
    if (auto m = find(P::TS_FUNCTION, t)) {
      const auto& g = *m;
      const std::string_view ret = trim(g[3]);
      b.add(SymbolKind::Function, g[1],
            ret.empty() ? fmt::format("function {}({})", g[1], g[2])
                        : fmt::format("function {}({}): {}", g[1], g[2], ret),
            n, imports);
    } else if (auto h = find(P::TS_FUNCTION_HEAD, t); h && !b.has((*h)[1], n)) {
      b.add(SymbolKind::Function, (*h)[1], fmt::format("function {}(...)", (*h)[1]), n, imports);
    }
    if (auto m = find(P::TS_ARROW, t); m && !b.has((*m)[1], n))
      b.add(SymbolKind::Function, (*m)[1], fmt::format("const {} = () => ...", (*m)[1]), n, imports);
    if (t.find("=>") == std::string_view::npos) {
      if (auto m = find(P::TS_CONST, t); m && !b.has((*m)[1], n)) {
        const std::string_view type = trim((*m)[2]);
        b.add(SymbolKind::Constant, (*m)[1],
              type.empty() ? fmt::format("const {}", (*m)[1]) : fmt::format("const {}: {}", (*m)[1], type), n, imports);
      }
    }
    if (cls) {
      if (auto m = find(P::TS_METHOD, raw)) {
        const auto& g = *m;
        const std::string_view name = g[1];
        if (name != "if" && name != "for" && name != "while" && name != "catch" && name != "switch") {
          const std::string_view ret = trim(g[3]);
          b.add(SymbolKind::Method, name,
                ret.empty() ? fmt::format("{}({})", name, g[2]) : fmt::format("{}({}): {}", name, g[2], ret), n,
                imports, cls);
        }
      }
    }
    if (is_closing_line(raw, t)) cls.reset();
  });
  return std::move(b.out);
}

namespace {

std::vector<IndexedSymbol> extract_python_symbols(std::string_view content, std::string_view file) {
  // the patterns match without checking their subject
  if (!text::is_valid_utf8(content)) return {};
  std::vector<std::string> imports;
  Builder b{file, {}};
  std::optional<std::string> cls;
  for_each_line(content, [&](std::uint32_t n, std::string_view raw) {
    const std::string_view t = trim(raw);
    if (auto m = find(P::PY_IMPORT, t)) imports.emplace_back(trim((*m)[1]));
    if (auto m = find(P::PY_FROM_IMPORT, t)) imports.push_back(fmt::format("{}.{}", (*m)[1], trim((*m)[2])));
    if (auto m = find(P::PY_CLASS, t)) {
      const auto& g = *m;
      b.add(SymbolKind::Class, g[1],
            g[2].empty() ? fmt::format("class {}", g[1]) : fmt::format("class {}({})", g[1], g[2]), n, imports);
      cls = std::string(g[1]);
    }
    if (auto m = find(P::PY_DEF, raw)) {
      const auto& g = *m;
      if (g[1].empty()) cls.reset();
      const bool method = !g[1].empty() && cls.has_value();
      const std::string_view ret = trim(g[4]);
      b.add(method ? SymbolKind::Method : SymbolKind::Function, g[2],
            ret.empty() ? fmt::format("def {}({})", g[2], g[3]) : fmt::format("def {}({}) -> {}", g[2], g[3], ret), n,
            imports, method ? cls : std::nullopt);
    }
    if (!t.empty() && t[0] != '#' && t[0] != '@' && !starts_with_blank(raw) && !t.starts_with("class ") &&
        !t.starts_with("def ") && !t.starts_with("async def "))
      cls.reset();
  });
  return std::move(b.out);
}

std::vector<IndexedSymbol> extract_go_symbols(std::string_view content, std::string_view file) {
  // the patterns match without checking their subject
  if (!text::is_valid_utf8(content)) return {};
  std::vector<std::string> imports;
  find_all(P::GO_IMPORT, content, [&](const Captures& m) { imports.emplace_back(m[1]); });
  find_all(P::GO_IMPORT_BLOCK, content, [&](const Captures& block) {
    find_all(P::GO_IMPORT_PATH, block[1], [&](const Captures& m) { imports.emplace_back(m[1]); });
  });
  Builder b{file, {}};
  for_each_line(content, [&](std::uint32_t n, std::string_view raw) {
    const std::string_view t = trim(raw);
    if (auto m = find(P::GO_FUNC, t)) {
      const auto& g = *m;
      const std::string_view result = g.has(5) ? trim(g[5]) : trim(g[6]);
      std::string sig =
          result.empty() ? fmt::format("func {}({})", g[3], g[4]) : fmt::format("func {}({}) {}", g[3], g[4], result);
      if (g.has(2))
        b.add(SymbolKind::Method, g[3], std::move(sig), n, imports, std::string(g[2]));
      else
        b.add(SymbolKind::Function, g[3], std::move(sig), n, imports);
    }
    if (auto m = find(P::GO_TYPE_STRUCT, t))
      b.add(SymbolKind::Struct, (*m)[1], fmt::format("type {} struct", (*m)[1]), n, imports);
    if (auto m = find(P::GO_TYPE_INTERFACE, t))
      b.add(SymbolKind::Interface, (*m)[1], fmt::format("type {} interface", (*m)[1]), n, imports);
    if (auto m = find(P::GO_CONST, t)) {
      const auto& g = *m;
      b.add(SymbolKind::Constant, g[1],
            g[2].empty() ? fmt::format("const {}", g[1]) : fmt::format("const {} {}", g[1], g[2]), n, imports);
    }
  });
  return std::move(b.out);
}

}  // namespace

std::vector<IndexedSymbol> extract_symbols(std::string_view file, std::string_view content, std::string_view language) {
  if (language == "rust") return extract_rust_symbols(content, file);
  if (language == "typescript" || language == "javascript" || language == "tsx" || language == "jsx")
    return extract_typescript_symbols(content, file);
  if (language == "python") return extract_python_symbols(content, file);
  if (language == "go") return extract_go_symbols(content, file);
  return {};
}

}  // namespace corvanta::daemon::repo_indexer
