/*
 * Walks a project folder, extracts the symbols of each recognised source file and links them by
 * name into a graph of call and import edges. index_project drives it in passes whose order
 * matters: the walk lists candidates, the limits are checked, files are read and their symbols
 * gathered, and edges are built only once the symbols of the whole tree are known. Symbols are
 * identified by strings of the form file::name, which the small helpers build and take apart.
 * Finished indexes sit in a mutex-guarded table as shared pointers to const, so a reader keeps its
 * index while a newer one replaces it.
 */
#include "repo_indexer/repo_index.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "corvanta/crypto/crypto.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"
#include "repo_indexer/regex_patterns.h"

namespace corvanta::daemon::repo_indexer {

namespace fs = std::filesystem;

namespace {

// Keys are compared byte for byte with the text after the last dot, so "rs" matches and "RS" does
// not.
constexpr std::pair<std::string_view, std::string_view> kLanguages[] = {
    {"c", "c"},           {"h", "c"},       {"rs", "rust"},   {"ts", "typescript"}, {"tsx", "tsx"},
    {"js", "javascript"}, {"jsx", "jsx"},   {"py", "python"}, {"go", "go"},         {"cc", "cpp"},
    {"cpp", "cpp"},       {"cxx", "cpp"},   {"hpp", "cpp"},   {"rb", "ruby"},       {"kt", "kotlin"},
    {"kts", "kotlin"},    {"cs", "csharp"}, {"java", "java"}, {"swift", "swift"},   {"toml", "toml"},
    {"json", "json"},     {"yaml", "yaml"}, {"yml", "yaml"},
};

// Compared with a single folder name, not a path, so such a folder is left out at whatever depth
// the walk meets it.
constexpr std::string_view kSkipped[] = {".git",      "venv",        "dist",        ".venv",   "build",
                                         ".next",     "target",      ".turbo",      ".claude", "coverage",
                                         ".corvanta", "__pycache__", "node_modules"};

std::string_view trim(std::string_view s) { return text::trim_unicode_whitespace(s); }

}  // namespace

// The result points into the static table, so it outlives `file_name`; empty means the file is not
// indexed.
std::string_view language_of(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // A leading dot that is the only one marks a hidden file, not an extension: ".json" has no
  // language, while "a.json" does.
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = file_name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return {};
  for (const auto& [e, lang] : kLanguages)
    if (e == ext) return lang;
  return {};
}

bool is_skipped_directory(std::string_view name) {
  for (auto s : kSkipped)
    if (s == name) return true;
  return false;
}

// Appends to `out` and lets a std::system_error from the walk itself pass to the caller; the
// overload that takes a path swallows it instead.
files::WalkEnd scan_directory(const files::ProjectRoot& root, std::vector<WalkedFile>& out, std::uint64_t max_files,
                              const files::WalkLimits& limits) {
  files::WalkOptions options;
  options.limits = limits;
  options.follow_inside_links = true;
  return files::walk_beneath(root, "", options, [&](const files::WalkItem& item) {
    // The test comes before the push, so an initially empty `out` can reach max_files + 1 entries.
    // That one extra entry is how index_project tells "over the limit" from "exactly at it": with
    // a limit of 2, a third file is kept and the walk stops at the next item.
    if (out.size() > max_files) return files::WalkStep::stop;
    const std::string name = text::utf8_lossy(item.name);
    if (item.is_directory) return is_skipped_directory(name) ? files::WalkStep::skip : files::WalkStep::go_on;
    if (!item.is_file) return files::WalkStep::go_on;  // a broken link, one that leads out, a FIFO
    const std::string_view lang = language_of(item.name);
    if (lang.empty()) return files::WalkStep::go_on;
    std::uint64_t size = 0;
    try {
      // No status leaves the size at 0 and the file still listed; an exception drops the file but
      // not the walk.
      if (const auto st = root.status(item.relative)) size = static_cast<std::uint64_t>(st->st_size);
    } catch (const std::system_error&) {
      return files::WalkStep::go_on;
    }
    // The path is kept twice: the lossy UTF-8 form names the file in the index, while the raw form
    // is needed to open it, since replaced bytes would no longer match the name on disk.
    out.push_back({root.path() / item.relative, text::utf8_lossy(item.relative), std::string(lang), size, item.relative});
    return files::WalkStep::go_on;
  });
}

// Entries found before a failure stay in `out`, so the caller may see a partial list and gets no
// sign of it.
void scan_directory(const fs::path& root, std::vector<WalkedFile>& out, std::uint64_t max_files) {
  try {
    const files::ProjectRoot opened(root);
    scan_directory(opened, out, max_files);
  } catch (const std::system_error&) {
    // a root that cannot be opened or listed has nothing to give
  }
}

namespace {

// The whole value must be a plain decimal number above zero. "500" is taken; "0", "-5", " 5", "5k"
// and a number too large for 64 bits all give the fallback.
std::uint64_t positive_setting(const char* variable, std::uint64_t fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fallback;
  std::uint64_t n = 0;
  const char* end = text + std::strlen(text);
  const auto [rest, err] = std::from_chars(text, end, n);
  if (err != std::errc{} || rest != end || n == 0) return fallback;
  return n;
}

}  // namespace

IndexLimits index_limits_from_environment() {
  IndexLimits limits;
  limits.max_files = positive_setting(kMaxFilesVariable, limits.max_files);
  limits.max_bytes = positive_setting(kMaxBytesVariable, limits.max_bytes);
  return limits;
}

// For "src/a.rs::Foo::bar" this gives "src/a.rs", name_part gives "Foo::bar" and last_segment
// gives "bar". Without a "::" the file is empty and the other two return the whole text. All three
// are views into the argument, which must outlive them.
std::string_view file_part(std::string_view fqn) {
  const auto at = fqn.find("::");
  return at == std::string_view::npos ? std::string_view{} : fqn.substr(0, at);
}

std::string_view name_part(std::string_view fqn) {
  const auto at = fqn.find("::");
  return at == std::string_view::npos ? fqn : fqn.substr(at + 2);
}

std::string_view last_segment(std::string_view fqn) {
  const auto at = fqn.rfind("::");
  return at == std::string_view::npos ? fqn : fqn.substr(at + 2);
}

std::string qualified_name(const IndexedSymbol& s) { return fmt::format("{}::{}", s.file, s.name); }

// `seen` must be the same set for all edges of one index. The first edge between two symbols wins:
// a later one with another line or confidence is dropped, as is an edge from a symbol to itself.
void add_edge(std::vector<SymbolEdge>& edges, std::unordered_set<std::string>& seen, std::string from,
              std::string from_file, std::uint32_t line, std::string to, EdgeConfidence confidence) {
  if (from == to) return;
  std::string key = from;
  // The NUL keeps the two names apart in the key; without it "a" + "bc" and "ab" + "c" would count
  // as the same edge.
  key += '\0';
  key += to;
  if (!seen.insert(std::move(key)).second) return;
  // Has to be taken before `to` is moved from, because file_part returns a view into it.
  std::string to_file(file_part(to));
  edges.push_back({std::move(from), std::move(to), std::move(from_file), std::move(to_file), line, confidence});
}

// Reduces an import clause to the names as their own module declares them, since those are what
// the symbol table is keyed by. "type { A as B, C } from './m'" is cut to "A as B, C" and yields
// "A" and "C"; the alias B is lost on purpose of the lookup. Quoted paths and "*" yield nothing.
std::vector<std::string> imported_names(std::string_view text) {
  if (const auto at = text.find(" from "); at != std::string_view::npos) text = text.substr(0, at);
  text = trim(text);
  if (text.starts_with("type")) text.remove_prefix(4);
  text = trim(text);
  while (!text.empty() && text.front() == '{') text.remove_prefix(1);
  while (!text.empty() && text.back() == '}') text.remove_suffix(1);
  text = trim(text);
  std::vector<std::string> names;
  std::size_t pos = 0;
  // `<=` admits the empty piece after a trailing comma, and one pass over empty text; neither has
  // words, so neither adds a name.
  while (pos <= text.size()) {
    const auto comma = text.find(',', pos);
    const std::string_view piece =
        trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    const auto words = text::split_unicode_whitespace(piece);
    if (!words.empty()) {
      const std::string_view w = words.front();
      if (w.front() != '"' && w.front() != '\'' && w.front() != '*' && w != "type") names.emplace_back(w);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return names;
}

// Throws IndexError when the root is missing or cannot be opened, and IndexLimitError when the
// tree exceeds a limit; a single file that cannot be read is passed over. A root that exists but
// is no folder gives an empty index.
RepoIndex index_project(const std::string& root, const IndexProgress& progress, const IndexLimits& limits) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) throw IndexError(fmt::format("Path does not exist: {}", root));
  RepoIndex index;
  if (!S_ISDIR(st.st_mode)) return index;

  std::optional<files::ProjectRoot> opened;
  try {
    opened.emplace(fs::path(root));
  } catch (const std::system_error& e) {
    throw IndexError(fmt::format("Path does not exist: {}", root));
  }
  std::vector<WalkedFile> walked;
  files::WalkEnd end = files::WalkEnd::done;
  try {
    end = scan_directory(*opened, walked, limits.max_files);
  } catch (const std::system_error&) {
    return index;  // the root cannot be listed
  }
  // These ends are not errors: whatever was listed up to that point is still indexed.
  if (end == files::WalkEnd::too_deep || end == files::WalkEnd::too_long || end == files::WalkEnd::too_many)
    log::logger("corvanta_daemon::repo_indexer")
        .warn("Indexed {} only in part: the walk of its folders stopped at its bound ({})", root,
              end == files::WalkEnd::too_deep   ? "folders nested too deep"
              : end == files::WalkEnd::too_long ? "time"
                                                : "entries");
  if (walked.size() > limits.max_files)
    throw IndexLimitError(
        fmt::format("Repository too large to index: more than {} files ({})", limits.max_files, kMaxFilesVariable));
  const auto too_many_bytes = [&] {
    return IndexLimitError(fmt::format("Repository too large to index: more than {} bytes of source ({})",
                                       limits.max_bytes, kMaxBytesVariable));
  };
  // the sizes on disk first, so that an oversized tree is refused before
  // anything is read; the bytes actually read are counted again below
  std::uint64_t bytes = 0;
  for (const WalkedFile& f : walked) {
    if (f.size > kMaxIndexedFileBytes) continue;  // passed over below as well
    bytes += f.size;
    if (bytes > limits.max_bytes) throw too_many_bytes();
  }
  bytes = 0;
  std::size_t processed = 0;
  for (const WalkedFile& f : walked) {
    // Counted before anything can skip the file, and each way through the loop reports once, so
    // the last report has processed equal to the total, the case ProgressThrottle always admits.
    ++processed;
    std::string content;
    struct stat fst {};
    try {
      // read beneath the root by the name the folder listed, at this moment:
      // a link swapped in since the walk leads nowhere outside
      const files::OpenedFile opened_file = opened->open_regular(f.beneath);
      fst = opened_file.status;
      content = files::read_opened(opened_file, f.beneath, kMaxIndexedFileBytes);
    } catch (const std::exception&) {
      if (progress) progress(processed, walked.size());
      continue;  // unreadable or too large
    }
    // Counted before the UTF-8 test, so files that are then skipped as not being text use up the
    // byte budget too.
    bytes += content.size();
    if (bytes > limits.max_bytes) throw too_many_bytes();
    // The patterns are matched with PCRE2's own UTF check turned off, so invalid text must not get
    // as far as the extraction.
    if (!text::is_valid_utf8(content)) {
      if (progress) progress(processed, walked.size());
      continue;
    }
    std::string hash = crypto::to_hex(crypto::sha256(content));
    // The counter is per thread and only grows, so the difference belongs to this file as long as
    // the extraction runs on this thread.
    const std::uint64_t hits_before = match_limit_hits();
    auto symbols = extract_symbols(f.relative_path, content, f.language);
    if (match_limit_hits() != hits_before)
      log::logger("corvanta_daemon::repo_indexer")
          .warn("Indexed {} without {} match(es) that gave up at the pattern match limit", f.relative_path,
                match_limit_hits() - hits_before);
    // The symbol count is read here because the symbols are moved out below. Size and time come
    // from the file as opened, not from the walk, which may be out of date; a time before the
    // epoch is stored as 0.
    IndexedFile file{f.relative_path, f.language, 0, 0, static_cast<std::uint32_t>(symbols.size())};
    file.size = static_cast<std::uint64_t>(fst.st_size);
    file.modified = fst.st_mtime > 0 ? static_cast<std::uint64_t>(fst.st_mtime) : 0;
    index.files.insert_or_assign(f.relative_path, std::move(file));
    index.file_hashes.insert_or_assign(f.relative_path, std::move(hash));
    for (auto& s : symbols) index.symbols.push_back(std::move(s));
    if (progress) progress(processed, walked.size());
  }

  // name -> qualified names of every symbol of that name, duplicates kept
  std::unordered_map<std::string, std::vector<std::string>> by_name;
  for (const auto& s : index.symbols) by_name[s.name].push_back(qualified_name(s));

  // Shared by both passes below: where a call edge already joins two symbols, an import edge
  // between them is not added.
  std::unordered_set<std::string> seen;
  // call edges
  for (const auto& s : index.symbols) {
    if (s.calls.empty()) continue;
    const std::string q = qualified_name(s);
    for (const auto& c : s.calls) {
      const auto it = by_name.find(c);
      if (it == by_name.end()) continue;
      bool same_file = false;
      // The confidence is settled per called name, not per target. If `g` exists in the caller's
      // file and in another, both edges are Direct; if only other files have it, all are Inferred.
      for (const auto& x : it->second) same_file = same_file || file_part(x) == s.file;
      const auto confidence = same_file ? EdgeConfidence::Direct : EdgeConfidence::Inferred;
      for (const auto& x : it->second) add_edge(index.edges, seen, q, s.file, s.line, x, confidence);
    }
  }

  // per file: its first symbol and its distinct imports, files in symbol order
  struct FileImports {
    // Edges join symbols, not files, so the first symbol stands in for its file as the source of
    // the import edges. A file without symbols therefore has none.
    std::string representative;
    std::uint32_t line = 0;
    std::vector<std::string> imports;
    std::unordered_set<std::string> known;
  };
  // Keeps the edge order repeatable, which iterating over the unordered map would not.
  std::vector<std::string> order;
  std::unordered_map<std::string, FileImports> per_file;
  for (const auto& s : index.symbols) {
    auto [it, fresh] = per_file.try_emplace(s.file);
    if (fresh) {
      order.push_back(s.file);
      it->second.representative = qualified_name(s);
      it->second.line = s.line;
    }
    for (const auto& imp : s.imports)
      if (it->second.known.insert(imp).second) it->second.imports.push_back(imp);
  }
  // import edges, never from a file to itself
  for (const auto& file : order) {
    const FileImports& fi = per_file.at(file);
    for (const auto& imp : fi.imports) {
      for (const auto& n : imported_names(imp)) {
        const auto it = by_name.find(n);
        if (it == by_name.end()) continue;
        for (const auto& x : it->second)
          if (file_part(x) != file)
            add_edge(index.edges, seen, fi.representative, file, fi.line, x, EdgeConfidence::Direct);
      }
    }
  }
  return index;
}

// Null when the project has no index yet. The lock covers only the copy of the pointer; the index
// itself is const and is read without it.
std::shared_ptr<const RepoIndex> RepoIndexTable::get(const std::string& project_id) const {
  std::lock_guard lock(mutex_);
  const auto it = indexes_.find(project_id);
  return it == indexes_.end() ? nullptr : it->second;
}

void RepoIndexTable::put(const std::string& project_id, std::shared_ptr<const RepoIndex> index) {
  std::lock_guard lock(mutex_);
  indexes_.insert_or_assign(project_id, std::move(index));
}

// A snapshot: the copied pointers keep their indexes alive even if `put` replaces them afterwards.
std::vector<std::pair<std::string, std::shared_ptr<const RepoIndex>>> RepoIndexTable::all() const {
  std::lock_guard lock(mutex_);
  return {indexes_.begin(), indexes_.end()};
}

}  // namespace corvanta::daemon::repo_indexer
