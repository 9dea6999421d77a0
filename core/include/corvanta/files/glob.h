#pragma once
// The one glob matcher: path patterns of "/"-separated components, matched
// case-sensitively against relative paths, and a walker that lists what
// matches below a root folder.
//
//   files::GlobPattern p{"src/**/*.[ch]"};
//   p.matches("src/a/b/x.c");                  // true
//   for (auto& m : files::glob(root, p)) ...   // depth first, byte order
//
// Within one component: `*` any run of characters, `?` one character,
// `[abc]`, `[a-z]`, `[!a-z]` (or `[^a-z]`) one character of a class (a `]`
// right after the opening bracket or its `!`/`^` is a member), `\x` the
// character x itself. `**` as a whole component stands for any number of
// folders, none included. Wildcards also match names that begin with ".".
// Characters are UTF-8 code points; a byte that starts no valid sequence
// counts as one character of its own. Empty components and "." are
// ignored; a trailing "/" asks for folders only.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::files {

// A pattern that cannot be compiled; what() says why
// ("unclosed character class at byte 4").
class GlobError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GlobPattern {
 public:
  // Compiles `pattern`. Throws GlobError for an unclosed class, a reversed
  // range, `**` inside a component ("a**"), a trailing lone "\", a ".."
  // component (a pattern never climbs out of its root) and a leading "/"
  // (patterns are relative to a root).
  explicit GlobPattern(std::string_view pattern);
  ~GlobPattern();
  GlobPattern(const GlobPattern&);
  GlobPattern(GlobPattern&&) noexcept;
  GlobPattern& operator=(const GlobPattern&);
  GlobPattern& operator=(GlobPattern&&) noexcept;

  // Whether the relative path `path` ("a/b/c.txt") matches the whole
  // pattern. Says nothing about folders only: the walker checks that.
  bool matches(std::string_view path) const;

  // The pattern ended in "/": only folders match it.
  bool directories_only() const { return directories_only_; }
  const std::string& text() const { return text_; }

  struct Component;

 private:
  friend class GlobWalk;
  std::string text_;
  std::vector<Component> components_;
  bool directories_only_ = false;
};

// Whether one name matches one component pattern (no "/" in either), as
// `find -name` would; throws GlobError as GlobPattern does.
bool glob_match_name(std::string_view pattern, std::string_view name);

struct GlobMatch {
  std::string relative;        // "a/b/c.txt", components joined by "/"
  std::filesystem::path path;  // root / relative
  bool is_directory = false;   // a folder, or a link to one inside the root
  bool is_file = false;        // a regular file, or a link to one inside the root
  bool is_link = false;        // the entry itself is a link
};

struct GlobOptions {
  // The walk stops once this many matches were found.
  std::size_t max_results = std::numeric_limits<std::size_t>::max();
  // Names of entries that are neither listed nor entered (".git",
  // "node_modules" ...); none when empty.
  std::function<bool(std::string_view name)> skip = nullptr;
};

// Every entry below `root` whose relative path matches `pattern`, depth
// first: the entries of each folder in ascending byte order of their names,
// each folder's matches right after the folder itself. The walk never leaves
// the root: every folder is listed beneath it (ProjectRoot), a link to a
// folder is entered only when its target lies inside the root, and never
// when that folder is already being walked (no cycles); folders more than
// 64 levels below the root are not listed. Folders that cannot be read are
// skipped; a missing root gives nothing.
std::vector<GlobMatch> glob(const std::filesystem::path& root, const GlobPattern& pattern,
                            const GlobOptions& options = {});
// The same below the folder `start` beneath an open root: matches are
// relative to `start`, and nothing outside `root` is reached.
class ProjectRoot;
std::vector<GlobMatch> glob(const ProjectRoot& root, std::string_view start, const GlobPattern& pattern,
                            const GlobOptions& options = {});

}  // namespace corvanta::files
