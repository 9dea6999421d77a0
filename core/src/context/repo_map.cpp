/*
 * Builds a short text block listing the project files that best match a user's message, with their
 * symbols and line numbers. build_repo_map drives it: it turns the message into terms, walks the
 * project folder for source files, scores each one and prints the ten best. Symbols come from
 * line-by-line text matching per language, not from a parser. They are cached per path in the
 * RepoMap under the file's modification time, so an unchanged file is opened but not read again.
 * The RepoMap methods here take no lock themselves; build_repo_map holds the map's mutex from
 * before the walk until the block is done.
 */
#include "corvanta/context/repo_map.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <unordered_set>

#include "corvanta/agent/harness/query_terms.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/files/walk.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"

namespace corvanta::context::repo_map {

namespace fs = std::filesystem;

namespace {

// Compared as whole folder names, case included, at any depth of the walk; a matching folder is
// skipped with everything in it.
constexpr std::string_view kSkipped[] = {".git",  "dist",   "venv",      "build",       ".next",
                                         ".venv", "target", ".corvanta", "__pycache__", "node_modules"};
// Each extension here has a branch in extract_file_symbols. One added only here would yield files
// without symbols or imports, which could then score by file name alone.
constexpr std::string_view kSourceExtensions[] = {"rs", "ts", "tsx", "js", "jsx", "py", "go"};

// The extension of a file name: after its last dot, none when that dot is
// the first character or the name is "..".
std::string_view extension_of(std::string_view name) {
  if (name == "..") return {};
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".py" has none, while "a.test.ts" gives
  // "ts".
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path below the map's root that `path` names ("" when it is not below).
std::optional<std::string> below(const std::string& path, const std::string& root) {
  const fs::path p(path);
  const fs::path r(root);
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    // Comparing whole components keeps siblings apart: with root "/a/b", the path "/a/bc/x.rs"
    // fails at "bc", where a plain string prefix test would accept it.
    if (pi == p.end() || *pi != *ri) return std::nullopt;
  }
  fs::path rel;
  for (; pi != p.end(); ++pi) rel /= *pi;
  return rel.string();
}

std::string_view trim(std::string_view s) { return text::trim_unicode_whitespace(s); }

// Removes every leading repetition of `p`.
std::string_view strip(std::string_view s, std::string_view p) {
  while (!p.empty() && s.starts_with(p)) s.remove_prefix(p.size());
  return s;
}

std::string_view trim_start(std::string_view s) {
  // Only the start position of the trimmed view is used, so trim must return a view into s itself
  // for the pointer difference to be valid.
  const std::string_view t = trim(s);
  // trimming both ends then re-extending to the end keeps trailing text
  return t.empty() ? t : s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

bool starts_with_blank(std::string_view raw) { return !raw.empty() && (raw[0] == ' ' || raw[0] == '\t'); }

// The name right after `prefix` when `s` starts with it.
std::optional<std::string_view> name_after(std::string_view s, std::string_view prefix) {
  // The prefix carries its own trailing blank ("class "), which stops a longer word such as
  // "classes" from matching.
  if (!s.starts_with(prefix)) return std::nullopt;
  const std::string_view name = identifier_prefix(s.substr(prefix.size()));
  if (name.empty()) return std::nullopt;
  return name;
}

// Calls f with a line number counted from 1 and the line without its "\n" or "\r\n". A final
// newline adds no empty last line: "a\nb\n" gives two calls, and empty content gives none. The
// views point into content.
template <class F>
void for_each_line(std::string_view content, F&& f) {
  std::uint64_t number = 0;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t nl = content.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? content.substr(pos) : content.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(++number, line);
  }
}

void add(Extracted& e, std::string_view name, std::uint64_t line, MapSymbolKind kind) {
  e.symbols.push_back({std::string(name), line, kind});
}

std::string_view trim_chars(std::string_view s, std::string_view chars, bool front, bool back) {
  while (front && !s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (back && !s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The path as shown in the block: "/p/src/a.rs" under root "/p" becomes "src/a.rs". A path outside
// the root is shown in full. Either way the result goes through utf8_lossy, since file names may
// hold arbitrary bytes.
std::string relative_to(const std::string& path, const std::string& root) {
  const fs::path p(path);
  const fs::path r(root);
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator of the root
    if (pi == p.end() || *pi != *ri) return text::utf8_lossy(path);
  }
  fs::path rel;
  for (; pi != p.end(); ++pi) rel /= *pi;
  return text::utf8_lossy(rel.string());
}

}  // namespace

std::string_view kind_text(MapSymbolKind k) {
  // Indexed by the enumerator's value without a bounds check, so this list must follow the order
  // of MapSymbolKind and grow with it.
  static constexpr std::string_view names[] = {"fn",        "method", "struct", "class", "enum",
                                               "interface", "trait",  "type",   "var",   "const"};
  return names[static_cast<std::size_t>(k)];
}

// The longest run of letters, digits and underscores at the start: "foo_bar(x)" gives "foo_bar"
// and "(x)" gives an empty view. A leading digit is accepted.
std::string_view identifier_prefix(std::string_view s) {
  std::size_t end = 0;
  while (end < s.size()) {
    std::size_t at = end;
    const char32_t c = text::next_code_point(s, at);
    // ASCII goes to isalnum and everything above it to the Unicode test, so isalnum is not handed
    // a value outside the range it is defined for.
    const bool ok =
        c == U'_' || (c < 0x80 && std::isalnum(static_cast<int>(c))) || (c >= 0x80 && text::is_alphanumeric(c));
    if (!ok) break;
    // end moves only past accepted code points, so the cut cannot fall inside a multi-byte
    // character.
    end = at;
  }
  return s.substr(0, end);
}

// Strips Rust visibility first, then takes the identifier after the keyword: "pub struct Foo<T> {"
// with "struct" gives "Foo". The keyword is passed without a trailing blank, unlike the prefixes
// of name_after.
std::optional<std::string_view> keyword_name(std::string_view line, std::string_view keyword) {
  std::string_view s = strip(strip(strip(line, "pub(crate) "), "pub(super) "), "pub ");
  s = trim(s);
  if (!s.starts_with(keyword)) return std::nullopt;
  const std::string_view name = identifier_prefix(trim_start(s.substr(keyword.size())));
  if (name.empty()) return std::nullopt;
  return name;
}

Extracted extract_rust_symbols(std::string_view content) {
  Extracted e;
  // Only whether this is set matters: it turns a following fn into a method. The stored name is
  // not read.
  std::optional<std::string> impl;
  for_each_line(content, [&](std::uint64_t n, std::string_view raw) {
    const std::string_view t = trim(raw);
    if (t.starts_with("use ")) {
      e.imports.emplace_back(trim_chars(t.substr(4), ";", false, true));
      return;
    }
    if (auto name = keyword_name(t, "impl")) impl = std::string(*name);
    // A closing brace in the first column ends the impl block; indented braces belong to bodies
    // inside it. This relies on conventionally formatted source, as braces are not counted.
    if (t == "}" && !starts_with_blank(raw)) impl.reset();
    std::string_view s = t;
    // The prefixes are removed in this order, one after another: "pub async unsafe fn run()" is
    // reduced to "fn run()" before the test for "fn ".
    for (std::string_view p : {"pub(crate) ", "pub(super) ", "pub(in ", "pub ", "async ", "unsafe "}) s = strip(s, p);
    s = trim(s);
    if (s.size() > 3 && s.starts_with("fn ")) {
      const std::string_view name = identifier_prefix(s.substr(3));
      if (!name.empty()) add(e, name, n, impl ? MapSymbolKind::Method : MapSymbolKind::Function);
      return;
    }
    static constexpr std::pair<std::string_view, MapSymbolKind> kinds[] = {{"struct", MapSymbolKind::Struct},
                                                                           {"enum", MapSymbolKind::Enum},
                                                                           {"trait", MapSymbolKind::Trait},
                                                                           {"type", MapSymbolKind::Type},
                                                                           {"const", MapSymbolKind::Constant}};
    // This tests t, not s, because keyword_name removes the visibility itself. The first keyword
    // that matches wins, so a line adds at most one symbol.
    for (const auto& [kw, kind] : kinds) {
      if (auto name = keyword_name(t, kw)) {
        add(e, *name, n, kind);
        break;
      }
    }
  });
  return e;
}

Extracted extract_script_symbols(std::string_view content) {
  Extracted e;
  std::optional<std::string> cls;
  for_each_line(content, [&](std::uint64_t n, std::string_view raw) {
    const std::string_view t = trim(raw);
    if (t.size() >= 7 && t.starts_with("import ")) {
      // Keeps only the module named after " from ": import { a } from "./b"; is stored as ./b,
      // without quotes and semicolon.
      if (const auto at = t.find(" from "); at != std::string_view::npos)
        e.imports.emplace_back(trim_chars(trim(t.substr(at + 6)), "\"';", true, true));
      else
        e.imports.emplace_back(trim_chars(t.substr(7), ";", false, true));
      return;
    }
    std::string_view s = t;
    for (std::string_view p : {"export default ", "export ", "declare ", "abstract "}) s = strip(s, p);
    if (auto name = name_after(s, "class ")) {
      add(e, *name, n, MapSymbolKind::Class);
      // Remembered until a closing brace in the first column, so that indented members below can
      // be told from other indented code.
      cls = std::string(*name);
      return;
    }
    if (auto name = name_after(s, "interface ")) return add(e, *name, n, MapSymbolKind::Interface);
    if (auto name = name_after(s, "type ")) return add(e, *name, n, MapSymbolKind::Type);
    if (auto name = name_after(s, "enum ")) return add(e, *name, n, MapSymbolKind::Enum);
    if (s.size() > 5) {
      std::string_view f = s;
      if (f.starts_with("async ")) f.remove_prefix(6);
      if (auto name = name_after(f, "function ")) return add(e, *name, n, MapSymbolKind::Function);
      if (auto name = name_after(s, "const ")) {
        const std::string_view rest = s.substr(6);
        // Only this line is looked at: "const f = (x) => x" is a function and "const n = 3" a
        // variable. An arrow that starts on the next line leaves the constant a variable.
        const bool fn = rest.find("=>") != std::string_view::npos || rest.find("function") != std::string_view::npos;
        return add(e, *name, n, fn ? MapSymbolKind::Function : MapSymbolKind::Variable);
      }
    }
    // Reached only by lines that matched no declaration above. A member must be indented by two
    // blanks or a tab while a class is open.
    if (cls && (raw.starts_with("  ") || raw.starts_with("\t"))) {
      std::string_view m = t;
      for (std::string_view p : {"public ", "private ", "protected ", "static ", "override ", "readonly "})
        m = strip(m, p);
      if (m.size() > 5 && m.starts_with("async ")) m.remove_prefix(6);
      if (!m.starts_with("//") && !m.starts_with("*")) {
        const std::string_view name = identifier_prefix(m);
        // The bracket must follow the name directly: "render() {" is taken as a method, while "if
        // (x) {" is not, because a blank follows "if".
        if (!name.empty() && name.size() < m.size() && (m[name.size()] == '<' || m[name.size()] == '('))
          add(e, name, n, MapSymbolKind::Method);
      }
    }
    if (t == "}" && !starts_with_blank(raw)) cls.reset();
  });
  return e;
}

Extracted extract_python_symbols(std::string_view content) {
  Extracted e;
  std::optional<std::string> cls;
  for_each_line(content, [&](std::uint64_t n, std::string_view raw) {
    const std::string_view t = trim(raw);
    if ((t.size() >= 7 && t.starts_with("import ")) || t.starts_with("from ")) {
      // The whole statement is kept, so a search term can match the module as well as the names
      // imported from it.
      e.imports.emplace_back(t);
      return;
    }
    if (auto name = name_after(t, "class ")) {
      add(e, *name, n, MapSymbolKind::Class);
      cls = std::string(*name);
      return;
    }
    std::string_view d = t;
    if (d.starts_with("async ")) d.remove_prefix(6);
    if (auto name = name_after(d, "def ")) {
      // Indentation is read from raw, since t has lost it. A def indented less than four blanks,
      // or outside a class, counts as a function.
      const bool method = cls && (raw.starts_with("    ") || raw.starts_with("\t"));
      return add(e, *name, n, method ? MapSymbolKind::Method : MapSymbolKind::Function);
    }
    // Other text in the first column ends the class body. Blank lines and comments do not, as
    // Python allows both in the middle of a class.
    if (!starts_with_blank(raw) && !t.empty() && !t.starts_with("class ") && !t.starts_with("def ") &&
        !t.starts_with("#"))
      cls.reset();
  });
  return e;
}

Extracted extract_go_symbols(std::string_view content) {
  Extracted e;
  for_each_line(content, [&](std::uint64_t n, std::string_view raw) {
    const std::string_view t = trim(raw);
    if (t.size() >= 7 && t.starts_with("import ")) {
      const std::string_view path = trim_chars(trim(t.substr(7)), "\"", true, true);
      if (!path.empty()) e.imports.emplace_back(path);
      return;
    }
    if (t.starts_with("func ")) {
      std::string_view r = t.substr(5);
      // Skips a method's receiver: "(s *Server) Run() {" becomes "Run() {", so the name is Run. It
      // is still listed as a function, since the receiver is dropped.
      if (r.starts_with("(")) {
        if (const auto close = r.find(')'); close != std::string_view::npos) r = trim(r.substr(close + 1));
      }
      const std::string_view name = identifier_prefix(r);
      if (!name.empty()) add(e, name, n, MapSymbolKind::Function);
      return;
    }
    if (auto name = name_after(t, "type ")) {
      // The 5 is the length of "type ". For "type Server struct {" the rest is "struct {", giving
      // a struct; "type ID int" leaves "int" and stays a plain type.
      const std::string_view rest = trim_start(t.substr(5 + name->size()));
      const MapSymbolKind kind = rest.starts_with("struct")      ? MapSymbolKind::Struct
                                 : rest.starts_with("interface") ? MapSymbolKind::Interface
                                                                 : MapSymbolKind::Type;
      return add(e, *name, n, kind);
    }
    if (auto name = name_after(t, "const ")) add(e, *name, n, MapSymbolKind::Constant);
  });
  return e;
}

// Opens the root for this one call. Callers that handle many files open it once and use the
// overload below.
std::optional<FileSymbols> RepoMap::extract_file_symbols(const std::string& path, std::error_code& error) {
  try {
    const files::ProjectRoot root{fs::path(root_)};
    return extract_file_symbols(root, path, error);
  } catch (const std::system_error& e) {
    error = e.code();
    return std::nullopt;
  }
}

// Returns the symbols from the cache or from a fresh read. On failure it sets error, returns
// nullopt and stores nothing, so the next call tries again.
std::optional<FileSymbols> RepoMap::extract_file_symbols(const files::ProjectRoot& root, const std::string& path,
                                                         std::error_code& error) {
  const std::optional<std::string> rel = below(path, root_);
  if (!rel) {
    error = files::BeneathProblem::outside;
    return std::nullopt;
  }
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  std::string content;
  try {
    // beneath the root: a file that became a link out is not read
    const files::OpenedFile file = root.open_regular(*rel);
    // The time is taken before the content is read. If the file is written in between, the entry
    // carries the older time, and the next call sees a difference and reads again.
    sec = file.status.st_mtim.tv_sec;
    nsec = file.status.st_mtim.tv_nsec;
    if (const auto it = cache_.find(path);
        it != cache_.end() && it->second.seconds == sec && it->second.nanoseconds == nsec)
      return it->second.symbols;
    // Counts cache misses only, as a hit has already returned. It goes up before the read, so
    // failed reads count too.
    ++file_reads_;
    content = root.read(*rel, kMaxMapFileBytes);
  } catch (const std::system_error& e) {
    error = e.code();
    return std::nullopt;
  }
  if (!text::is_valid_utf8(content)) {
    error = std::make_error_code(std::errc::illegal_byte_sequence);
    return std::nullopt;
  }
  const std::string_view ext = extension_of(file_name_of(path));
  Extracted x;
  if (ext == "rs")
    x = extract_rust_symbols(content);
  else if (ext == "ts" || ext == "js" || ext == "tsx" || ext == "jsx")
    x = extract_script_symbols(content);
  else if (ext == "py")
    x = extract_python_symbols(content);
  else if (ext == "go")
    x = extract_go_symbols(content);
  // This local hides the namespace alias fs for the rest of the function.
  FileSymbols fs{path, std::move(x.symbols), std::move(x.imports)};
  // The entry receives a copy, so callers may move symbols out of the returned value without
  // emptying the cache. Files without symbols are cached as well.
  cache_.insert_or_assign(path, Entry{fs, sec, nsec});
  return fs;
}

// Drops entries for files the latest walk did not list, so deleted or renamed files do not pile
// up. The set holds views into walked, which outlives it.
void RepoMap::keep_only(const std::vector<std::string>& walked) {
  const std::unordered_set<std::string_view> present(walked.begin(), walked.end());
  std::erase_if(cache_, [&](const auto& entry) { return present.count(entry.first) == 0; });
}

std::shared_ptr<RepoMap> RepoMapRegistry::map_for(const std::string& project_dir) {
  std::lock_guard lock(mutex_);
  // The lookup creates an empty slot for a new project and the next line fills it. Both happen
  // under the lock, so two callers asking at once share one map and one cache.
  auto& slot = maps_[project_dir];
  if (!slot) slot = std::make_shared<RepoMap>(project_dir);
  return slot;
}

// When the folder cannot be opened, out is left as it was.
void collect_source_files(const fs::path& dir, std::vector<std::string>& out, WalkLimits limits) {
  std::optional<files::ProjectRoot> root;
  try {
    root.emplace(dir);
  } catch (const std::system_error&) {
    return;
  }
  collect_source_files(*root, dir, out, limits);
}

void collect_source_files(const files::ProjectRoot& root, const fs::path& dir, std::vector<std::string>& out,
                          WalkLimits limits) {
  // the one bounded walk beneath the root: links that stay inside are
  // followed (each folder once), one that leads out is neither entered nor
  // listed
  files::WalkOptions options;
  options.follow_inside_links = true;
  // Only the time limit is handed to the walk; max_files is enforced in the callback.
  options.limits.time = limits.time;
  try {
    files::walk_beneath(root, "", options, [&](const files::WalkItem& item) {
      // Counts what out already held on entry, so a caller that passes a filled list gets fewer
      // new files.
      if (out.size() >= limits.max_files) return files::WalkStep::stop;
      if (item.is_directory) {
        const std::string name = text::utf8_lossy(item.name);
        const bool skipped = std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
        return skipped ? files::WalkStep::skip : files::WalkStep::go_on;
      }
      if (!item.is_file) return files::WalkStep::go_on;
      // The comparison respects case: "main.py" is listed and "MAIN.PY" is not.
      const std::string_view ext = extension_of(item.name);
      if (!text::is_valid_utf8(ext)) return files::WalkStep::go_on;
      if (std::find(std::begin(kSourceExtensions), std::end(kSourceExtensions), ext) != std::end(kSourceExtensions))
        out.push_back((dir / item.relative).string());
      return files::WalkStep::go_on;
    });
  } catch (const std::system_error&) {
    // the root cannot be listed: no files
  }
}

std::vector<RankedFile> score_files(RepoMap& map, const std::vector<std::string>& paths,
                                    const std::vector<std::string>& terms) {
  std::optional<files::ProjectRoot> root;
  try {
    root.emplace(fs::path(map.root()));
  } catch (const std::system_error&) {
    return {};
  }
  return score_files(map, *root, paths, terms);
}

// Returns the files with a score above zero in the order of paths, unsorted. The terms must
// already be lower case, because only the file's side is lowered here.
std::vector<RankedFile> score_files(RepoMap& map, const files::ProjectRoot& root, const std::vector<std::string>& paths,
                                    const std::vector<std::string>& terms) {
  std::vector<RankedFile> out;
  for (const auto& path : paths) {
    std::error_code error;
    auto fs = map.extract_file_symbols(root, path, error);
    // A file that vanished, cannot be read or is not UTF-8 is left out; it does not stop the
    // others.
    if (!fs) continue;
    const std::string name = text::to_lower(text::utf8_lossy(file_name_of(path)));
    std::vector<std::string> names;
    names.reserve(fs->symbols.size());
    for (const auto& s : fs->symbols) names.push_back(text::to_lower(s.name));
    std::vector<std::string> imports;
    imports.reserve(fs->imports.size());
    for (const auto& i : fs->imports) imports.push_back(text::to_lower(i));
    float score = 0;
    // For each term, the file name adds 3, every symbol containing it 1 and every import 0.5.
    // Matches are substrings, so "map" also hits "repo_map".
    for (const auto& term : terms) {
      if (name.find(term) != std::string::npos) score += 3.0F;
      for (const auto& n : names)
        if (n.find(term) != std::string::npos) score += 1.0F;
      for (const auto& i : imports)
        if (i.find(term) != std::string::npos) score += 0.5F;
    }
    // Dividing by the root of the symbol count keeps big files from winning by size. A name hit
    // and two symbol hits give 5; with 4 symbols the score is 2.5, with 100 it is 0.5. The minimum
    // of 1 avoids dividing by zero.
    score /= std::sqrt(static_cast<float>(std::max<std::size_t>(fs->symbols.size(), 1)));
    if (score > 0) out.push_back({path, std::move(fs->symbols), score});
  }
  return out;
}

std::optional<RepoMapBlock> build_repo_map(RepoMapRegistry& registry, const std::string& project_dir,
                                           std::string_view message) {
  const auto map = registry.map_for(project_dir);
  // Guards the map's cache until the return. The lock is declared after map, so it is released
  // before this reference to the map goes away.
  std::lock_guard lock(map->mutex());
  const auto terms = agent::harness::query_terms(message);
  // A message without usable terms ends here, before the disk is touched.
  if (terms.empty()) return std::nullopt;
  // One opened root serves the walk, the scoring and the printing, so all three work beneath the
  // same folder.
  std::optional<files::ProjectRoot> root;
  try {
    root.emplace(fs::path(map->root()));
  } catch (const std::system_error&) {
    return std::nullopt;  // no folder to map
  }
  std::vector<std::string> paths;
  collect_source_files(*root, map->root(), paths);
  map->keep_only(paths);
  auto ranked = score_files(*map, *root, paths, terms);
  // A stable sort keeps files of equal score in walk order, which settles who makes the cut at
  // ten.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (ranked.size() > 10) ranked.resize(10);
  if (ranked.empty()) return std::nullopt;
  RepoMapBlock block;
  block.text = "## Relevant project files (auto-ranked by relevance)\n\n";
  block.file_count = ranked.size();
  for (const auto& r : ranked) {
    block.symbol_count += r.symbols.size();
    std::error_code error;
    // Normally answered from the cache that the scoring has just filled. A file changed since then
    // is read again, so its printed line numbers are current; one that has gone is not printed.
    const auto fs = map->extract_file_symbols(*root, r.path, error);
    if (!fs) continue;
    block.text += fmt::format("// {}\n", relative_to(r.path, map->root()));
    for (const auto& s : fs->symbols)
      block.text += fmt::format("  {} {} (line {})\n", kind_text(s.kind), s.name, s.line);
  }
  return block;
}

}  // namespace corvanta::context::repo_map
