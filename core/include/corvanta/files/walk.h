#pragma once
// The one walk of a project's tree: every folder is listed beneath the
// project's root (files::ProjectRoot), so a link that leads out is never
// entered, and the walk is bounded in depth, in entries and in time.
//
//   files::ProjectRoot root(project_dir);
//   files::walk_beneath(root, "", {}, [&](const files::WalkItem& item) {
//     if (item.is_file) text = root.read(item.relative, limit);  // read at use
//     return files::WalkStep::go_on;
//   });
//
// The walk is depth first, each folder's entries in ascending byte order of
// their names, a folder's own entries right after the folder. It keeps only
// the folders on the way down (each with its listing), never a descriptor
// per level: a chain of 10,000 folders costs what 64 levels cost. What it
// hands out is never opened by it: the caller opens a file beneath the root
// when it uses it, so nothing is checked first and opened again by path.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "corvanta/files/beneath.h"

namespace corvanta::files {

struct WalkLimits {
  // folders below the start that are entered: a folder deeper than this is
  // handed out but not listed
  std::size_t max_depth = 64;
  // entries handed out in all
  std::size_t max_entries = 200'000;
  // wall time of the whole walk
  std::chrono::milliseconds time{std::chrono::seconds(30)};
};

struct WalkOptions {
  WalkLimits limits;
  // Links to folders that stay inside the root are entered (each folder at
  // most once, by device and inode). Off: a link is handed out as a link,
  // never entered.
  bool follow_inside_links = false;
};

struct WalkItem {
  std::string relative;       // beneath the root, "/" between names, bytes as the folder lists them
  std::string_view name;      // the last component of `relative`
  std::size_t depth = 0;      // 0 for the entries of the start folder
  bool is_directory = false;  // a folder (or, following, a link to one inside)
  bool is_file = false;       // a regular file, or a link to one inside
  bool is_link = false;       // the entry itself is a symbolic link
};

enum class WalkStep {
  go_on,  // and enter the folder when the item is one
  skip,   // do not enter this folder (for a file: the same as go_on)
  stop,   // end the walk
};

enum class WalkEnd {
  done,      // every entry was handed out
  stopped,   // the visitor said stop
  too_deep,  // some folder lay below max_depth and was not listed
  too_many,  // max_entries was reached
  too_long,  // the time ran out
};

struct WalkHooks {
  // Called with the listing of each folder that is entered (relative path,
  // "" for the root), before any of its entries is handed out.
  std::function<void(std::string_view folder, const std::vector<BeneathEntry>& entries)> entered;
  // Called when the walk leaves a folder that `entered` was called for.
  std::function<void(std::string_view folder)> left;
};

// Walks the folder `start` beneath `root`. Folders that cannot be listed
// (gone, unreadable, leading out) are passed over. Never throws for what
// it finds in the tree; throws BeneathError when `start` itself cannot be
// listed.
WalkEnd walk_beneath(const ProjectRoot& root, std::string_view start, const WalkOptions& options,
                     const std::function<WalkStep(const WalkItem&)>& visit, const WalkHooks& hooks = {});

// Removes, in each folder beneath `root` that a walk within `limits`
// reaches (links not entered, .git and node_modules passed over), the
// temporary files that cut atomic writes left: the writer's exact pattern
// (".<name>.tmp-XXXXXX"), regular files only, none whose writer is alive
// and holds its lock. Returns their paths beneath the root.
std::vector<std::string> remove_stale_temporaries_beneath(const ProjectRoot& root, const WalkLimits& limits = {});

}  // namespace corvanta::files
