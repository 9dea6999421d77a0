#pragma once
// The search file watcher: keeps the index in step with the Markdown and
// JSON files of ~/.corvanta/plans, changelog and flows.
//
// An inotify thread watches each folder and every folder below it (a new
// subfolder is watched, then scanned, so files written into it before the
// watch existed are not missed). Created or changed .md and .json files are
// read and indexed under their path; a removed path is removed from every
// back end. At most one task per path runs at a time on the blocking pool;
// events that arrive meanwhile are coalesced behind it, the latest winning,
// so a deletion after a change always ends with the document removed and a
// checkout of thousands of files cannot start unbounded tasks.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "search/search.h"

namespace corvanta::daemon::search {

class SearchEngine;

// Where the watcher's documents go.
struct WatchSink {
  std::function<void(SearchDocument)> index;
  std::function<void(const std::string& id)> remove;
};

class SearchWatcher {
 public:
  virtual ~SearchWatcher() = default;
  // Tasks started or queued and not yet finished (for tests and shutdown).
  virtual std::size_t busy_paths() const = 0;
};

// Starts watching `folders` (a folder that does not exist is skipped; one
// that cannot be watched is logged as "Failed to watch {}: {}"). Throws
// std::system_error when inotify itself cannot be set up. Watching goes on
// until the returned watcher is destroyed.
std::unique_ptr<SearchWatcher> start_search_watcher(WatchSink sink, std::vector<std::filesystem::path> folders);
std::unique_ptr<SearchWatcher> start_search_watcher(std::shared_ptr<const SearchEngine> engine,
                                                    std::vector<std::filesystem::path> folders);

// The home folder's .corvanta/plans, .corvanta/changelog and .corvanta/flows.
std::vector<std::filesystem::path> default_watched_folders();

// The document of a changed file in `watched_folder`, or none: another
// extension than exactly "md" or "json", a link (or a path through one) that
// leads out of the watched folder, a file that cannot be read as UTF-8 text
// (both logged at debug level as "Search watcher skip {}: {}"), or an empty
// file.
std::optional<SearchDocument> document_for_file(const std::filesystem::path& path,
                                                const std::filesystem::path& watched_folder);

}  // namespace corvanta::daemon::search
