#pragma once
// The repository index: one project's source files, their declarations and
// the edges between declarations, built from the tree on disk in one pass
// and kept in memory only. An index is immutable once built; the project
// index table hands out shared snapshots of it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corvanta/files/walk.h"
#include "repo_indexer/symbols.h"

namespace corvanta::daemon::repo_indexer {

enum class EdgeConfidence : std::uint8_t { Direct, Inferred };

struct SymbolEdge {
  std::string from;        // qualified name "{file}::{name}" of the source
  std::string to;          // qualified name of the target
  std::string from_file;   // the source's file
  std::string to_file;     // the file part of `to`
  std::uint32_t line = 0;  // the source's definition line
  EdgeConfidence confidence = EdgeConfidence::Direct;
  bool operator==(const SymbolEdge&) const = default;
};

struct IndexedFile {
  std::string path;  // relative to the indexed root
  std::string language;
  std::uint64_t size = 0;      // bytes; 0 when unknown
  std::uint64_t modified = 0;  // seconds since the epoch; 0 when unknown
  std::uint32_t symbol_count = 0;
};

struct RepoIndex {
  std::vector<IndexedSymbol> symbols;                        // files in walk order, each in extraction order
  std::vector<SymbolEdge> edges;                             // call edges, then import edges
  std::unordered_map<std::string, IndexedFile> files;        // by relative path
  std::unordered_map<std::string, std::string> file_hashes;  // lower-case hex SHA-256 of the text
};

// One file the walk keeps.
struct WalkedFile {
  std::filesystem::path path;
  std::string relative_path;
  std::string language;
  std::uint64_t size = 0;  // bytes, as the walk found it
  std::string beneath;     // beneath the root, as the folders list it: the name to open it by
};

// Files larger than this are passed over like unreadable ones.
inline constexpr std::uint64_t kMaxIndexedFileBytes = 10 * 1024 * 1024;

// The language of a file name by its extension ("rust", "typescript", ...),
// empty when the walk does not index it.
std::string_view language_of(std::string_view file_name);
// Whether the walk never enters a directory of that name.
bool is_skipped_directory(std::string_view name);

// How much one index may take in: the files it keeps and the bytes of
// their texts. A tree over either bound is refused whole (an index of "/"
// once held 156,095 files and 5.1 GB), not cut at an arbitrary file.
struct IndexLimits {
  std::uint64_t max_files = 100'000;
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
};
inline constexpr const char* kMaxFilesVariable = "CORVANTA_INDEX_MAX_FILES";
inline constexpr const char* kMaxBytesVariable = "CORVANTA_INDEX_MAX_BYTES";
// The defaults above, each replaced by its variable when that holds a
// positive whole number.
IndexLimits index_limits_from_environment();

// Appends the indexable files below `root`, depth first in name order. The
// walk lists every folder beneath the root: symbolic links that stay inside
// are followed, one that leads out is neither entered nor kept, and a
// directory met again (same device and inode, as through a link to an
// ancestor) is not entered twice. Reports nothing: what cannot be listed or
// read is passed over. Stops once `out` holds more than `max_files`
// entries, and at the walk's bounds (depth, entries, time), which it returns.
void scan_directory(const std::filesystem::path& root, std::vector<WalkedFile>& out,
                    std::uint64_t max_files = UINT64_MAX);
files::WalkEnd scan_directory(const files::ProjectRoot& root, std::vector<WalkedFile>& out, std::uint64_t max_files,
                              const files::WalkLimits& limits = {});

// Called after each walked file with the files handled so far and in all.
using IndexProgress = std::function<void(std::size_t processed, std::size_t total)>;

// The failure of an indexing run: "Path does not exist: {root}".
class IndexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A tree over one of the IndexLimits: "Repository too large to index: more
// than {n} files (CORVANTA_INDEX_MAX_FILES)", or the same with "bytes of
// source" and CORVANTA_INDEX_MAX_BYTES.
class IndexLimitError : public IndexError {
 public:
  using IndexError::IndexError;
};

// Builds the index of the tree at `root`. A root that is not a directory
// gives an empty index. Throws IndexError when the root cannot be found,
// IndexLimitError when the tree is over a limit.
RepoIndex index_project(const std::string& root, const IndexProgress& progress = {},
                        const IndexLimits& limits = index_limits_from_environment());

// The names an import text brings in ("{ Foo, Bar as Baz } from \"./m\"" gives
// Foo and Bar).
std::vector<std::string> imported_names(std::string_view import_text);

// The file part of a qualified name: the text before its first "::" (empty
// when there is none).
std::string_view file_part(std::string_view fqn);
// The text after the first "::" (all of it when there is none).
std::string_view name_part(std::string_view fqn);
// The text after the last "::".
std::string_view last_segment(std::string_view fqn);
std::string qualified_name(const IndexedSymbol& s);

// Appends the edge unless it joins a name to itself or the pair is linked
// already in this run (`seen`).
void add_edge(std::vector<SymbolEdge>& edges, std::unordered_set<std::string>& seen, std::string from,
              std::string from_file, std::uint32_t line, std::string to, EdgeConfidence confidence);

// The project index table: project id to the latest index built for it.
// Readers get the snapshot's pointer under the lock and work on it after;
// nobody scans under the lock. Entries are replaced, never removed.
class RepoIndexTable {
 public:
  std::shared_ptr<const RepoIndex> get(const std::string& project_id) const;
  void put(const std::string& project_id, std::shared_ptr<const RepoIndex> index);
  // Every stored index by project id, in id order; the lock is held only
  // while the pointers are copied.
  std::vector<std::pair<std::string, std::shared_ptr<const RepoIndex>>> all() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const RepoIndex>> indexes_;
};

}  // namespace corvanta::daemon::repo_indexer
