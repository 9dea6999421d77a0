#pragma once
// The repository map: for each user message of a chat with a project
// folder, the ten project files that best match the message's words, each
// with its declarations, as a Markdown block of the turn's system prompt.
//
// Declarations come from simple line rules for Rust, TypeScript/JavaScript,
// Python and Go, cached per file and checked against the file's modification
// time, so an unchanged file is read once for the life of the daemon.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace corvanta::files {
class ProjectRoot;
}

namespace corvanta::context::repo_map {

enum class MapSymbolKind : std::uint8_t {
  Function,
  Method,
  Struct,
  Class,
  Enum,
  Interface,
  Trait,
  Type,
  Variable,
  Constant
};
// "fn", "method", "struct", "class", "enum", "interface", "trait", "type", "var", "const".
std::string_view kind_text(MapSymbolKind k);

struct MapSymbol {
  std::string name;
  std::uint64_t line = 0;  // 1-based
  MapSymbolKind kind = MapSymbolKind::Function;
  bool operator==(const MapSymbol&) const = default;
};

// What one extractor finds in a file's text.
struct Extracted {
  std::vector<MapSymbol> symbols;  // line order
  std::vector<std::string> imports;
};

struct FileSymbols {
  std::string path;  // as the walk produced it
  std::vector<MapSymbol> symbols;
  std::vector<std::string> imports;
};

struct RankedFile {
  std::string path;
  std::vector<MapSymbol> symbols;
  float score = 0;
};

// Files larger than this are passed over like unreadable ones.
inline constexpr std::uint64_t kMaxMapFileBytes = 10 * 1024 * 1024;

// One project folder's map: its folder and the per-file cache. Its lock is
// held for a whole build, so two messages of the same project build one
// after the other while other projects' builds run at the same time.
class RepoMap {
 public:
  explicit RepoMap(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }
  std::mutex& mutex() { return mutex_; }

  // The file's declarations, from the cache when the file's modification
  // time is the one stored, else read and parsed afresh (and cached).
  // Fails with the read error (missing, unreadable, too large, not UTF-8),
  // leaving the cache as it was. The caller holds mutex().
  // The file is read beneath the map's folder: one that leads out of it
  // fails (BeneathProblem::outside), as does a path not below the folder.
  std::optional<FileSymbols> extract_file_symbols(const std::string& path, std::error_code& error);
  std::optional<FileSymbols> extract_file_symbols(const files::ProjectRoot& root, const std::string& path,
                                                  std::error_code& error);
  // Drops the entries of files not in `walked` (deleted or moved away).
  void keep_only(const std::vector<std::string>& walked);

  // File contents read so far (cache misses).
  std::size_t file_reads() const { return file_reads_; }
  std::size_t cached_files() const { return cache_.size(); }

 private:
  struct Entry {
    FileSymbols symbols;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
  };
  std::string root_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> cache_;
  std::size_t file_reads_ = 0;
};

// Project folder to its map. The registry's lock is held only to find or
// make a folder's map.
class RepoMapRegistry {
 public:
  std::shared_ptr<RepoMap> map_for(const std::string& project_dir);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RepoMap>> maps_;
};

// How much of a project one walk covers: a project of any size (or a walk
// slowed by a remote file system) costs at most these.
struct WalkLimits {
  std::size_t max_files = 20000;
  std::chrono::milliseconds time{2000};
};

// Appends every source file below `dir` (extensions rs, ts, tsx, js, jsx,
// py, go), depth first in name order, until the limits (and the bounds of
// the one walk, files/walk.h). The walk runs
// beneath the folder: links that stay inside are followed, a folder met
// again (same device and inode) is not entered twice, and links that lead
// out are neither entered nor listed.
void collect_source_files(const std::filesystem::path& dir, std::vector<std::string>& out, WalkLimits limits = {});
void collect_source_files(const files::ProjectRoot& root, const std::filesystem::path& dir,
                          std::vector<std::string>& out, WalkLimits limits = {});

// The leading run of "_", letters and digits (Unicode alphabetic or numeric).
std::string_view identifier_prefix(std::string_view text);
// The name that `line` declares after `keyword` (pub prefixes removed), or
// nullopt.
std::optional<std::string_view> keyword_name(std::string_view line, std::string_view keyword);

Extracted extract_rust_symbols(std::string_view content);
Extracted extract_script_symbols(std::string_view content);
Extracted extract_python_symbols(std::string_view content);
Extracted extract_go_symbols(std::string_view content);

// The ranked files of `paths` against the terms: the files that score
// above zero, in the order of `paths`.
std::vector<RankedFile> score_files(RepoMap& map, const std::vector<std::string>& paths,
                                    const std::vector<std::string>& terms);
std::vector<RankedFile> score_files(RepoMap& map, const files::ProjectRoot& root, const std::vector<std::string>& paths,
                                    const std::vector<std::string>& terms);

struct RepoMapBlock {
  std::string text;              // the Markdown block
  std::size_t file_count = 0;    // files kept (at most 10)
  std::size_t symbol_count = 0;  // the sum of their symbol counts
};

// The block for one user message in the project folder `project_dir`, or
// nullopt when the message has no terms or no file scores above zero.
// Blocks on the walk and the reads: run it on the blocking pool.
std::optional<RepoMapBlock> build_repo_map(RepoMapRegistry& registry, const std::string& project_dir,
                                           std::string_view message);

}  // namespace corvanta::context::repo_map
