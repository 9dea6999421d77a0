#pragma once
// The gitignore-aware directory walker of the file-content search.
//
// It honours .gitignore files, .ignore files, the repository's
// .git/info/exclude and the user's global git excludes (core.excludesFile,
// else $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore), including the
// ignore files of the root's parent folders. The git ones apply only inside
// a git repository; .ignore files apply everywhere and win over .gitignore.
// Hidden entries (a name starting with ".") are skipped, links to folders
// are not followed, and a deeper ignore file wins over a shallower one.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::daemon::search {

// The patterns of one ignore file, read relative to its folder.
class IgnoreFile {
 public:
  // `base` is the folder the patterns are relative to.
  IgnoreFile(std::filesystem::path base, std::string_view content);
  static std::shared_ptr<const IgnoreFile> read(const std::filesystem::path& file, std::filesystem::path base);

  enum class Match { none, ignore, keep };
  // The last pattern that matches `path` (a path under base) decides.
  Match match(const std::filesystem::path& path, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole relative path
  };
  std::filesystem::path base_;
  std::vector<Pattern> patterns_;
};

// Whether `glob` (gitignore syntax: *, ?, [...], **) matches `text`; "*"
// and "?" do not cross "/" when `path_mode` is set.
bool glob_match(std::string_view glob, std::string_view text, bool path_mode = true);

struct WalkEntry {
  std::filesystem::path path;
  bool is_symlink = false;
};

// Walks `root` depth first in name order and calls visit for every
// non-directory entry that is not ignored (files and links to anything but
// folders). Returning false from visit ends the walk. Unreadable entries are
// skipped.
void walk_files(const std::filesystem::path& root, const std::function<bool(const WalkEntry&)>& visit);

}  // namespace corvanta::daemon::search
