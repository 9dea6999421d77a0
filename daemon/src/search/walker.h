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

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/files/walk.h"

namespace corvanta::runtime {
class CancellationToken;
}

namespace corvanta::daemon::search {

// A glob in gitignore syntax (*, ?, [...], **), read once. In path mode
// "*", "?" and classes do not match "/", and "**" as a whole segment stands
// for any number of folders ("a/**" for at least one). Matching takes time
// bounded by the glob's length times the text's: a star never retries the
// stars before it, however many there are.
class GlobMatcher {
 public:
  explicit GlobMatcher(std::string_view glob, bool path_mode = true);
  bool matches(std::string_view text) const;

 private:
  struct Token {
    enum Kind : std::uint8_t { literal, any, star, klass } kind = literal;
    unsigned char ch = 0;
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;
    bool matches(unsigned char c) const;
    static Token of(Kind kind, unsigned char ch = 0) {
      Token t;
      t.kind = kind;
      t.ch = ch;
      return t;
    }
  };
  enum class Segment : std::uint8_t { tokens, any_folders, some_folders };
  static bool segment_matches(const std::vector<Token>& tokens, std::string_view text);

  bool path_mode_ = true;
  bool never_ = false;  // an unclosed "[": git's pattern matches nothing
  std::vector<std::vector<Token>> segments_;
  std::vector<Segment> kinds_;
};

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
    GlobMatcher glob{""};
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
  std::filesystem::path path;  // the root as given / relative
  bool is_symlink = false;
  std::string relative;  // beneath the root, as the folders list it: the name to open it by
};

// Walks `root` depth first in name order and calls visit for every
// non-directory entry that is not ignored (files, FIFOs and the like, and
// links to files inside the root; a link that leads out or nowhere is not
// the tree's). Returning false from visit, or cancelling `cancel`, ends the
// walk. Unreadable entries are skipped, and so are the folders (below the
// root) whose name skip_folder, when given, accepts: nothing in them is read.
void walk_files(const std::filesystem::path& root, const std::function<bool(const WalkEntry&)>& visit,
                const runtime::CancellationToken& cancel,
                const std::function<bool(std::string_view name)>& skip_folder = {});
// The same beneath an open root: every folder is listed beneath it (a link
// that leads out is never entered), within the walk's bounds (depth,
// entries, time), which it says whether it reached.
files::WalkEnd walk_files(const files::ProjectRoot& root, const std::function<bool(const WalkEntry&)>& visit,
                          const runtime::CancellationToken& cancel,
                          const std::function<bool(std::string_view name)>& skip_folder = {},
                          const files::WalkLimits& limits = {});

}  // namespace corvanta::daemon::search
