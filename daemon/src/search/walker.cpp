#include "search/walker.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "corvanta/files/beneath.h"
#include "corvanta/git_runner/git_runner.h"
#include "corvanta/files/files.h"
#include "corvanta/files/walk.h"
#include "corvanta/process/command.h"
#include "corvanta/runtime/cancellation.h"

namespace corvanta::daemon::search {

namespace fs = std::filesystem;

namespace {

std::string_view trim_right_unescaped(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    if (line.size() >= 2 && line[line.size() - 2] == '\\') break;
    line.remove_suffix(1);
  }
  return line;
}

// The relative path of `path` under `base` with "/" separators, or empty
// when it does not lie under it.
std::string relative_under(const fs::path& base, const fs::path& path) {
  const std::string b = base.string();
  const std::string p = path.string();
  if (b.empty() || b == ".") return p;
  if (p.size() <= b.size() || p.compare(0, b.size(), b) != 0) return {};
  if (b.back() == '/') return p.substr(b.size());
  if (p[b.size()] != '/') return {};
  return p.substr(b.size() + 1);
}

// The global git excludes file: git's own answer for core.excludesFile,
// else the XDG default. Asked once per home folder: a walk per search must
// not start a child each time.
fs::path global_excludes_file() {
  static std::mutex mutex;
  static std::map<std::string, fs::path> known;
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string key = std::string(home ? home : "") + '\n' + (xdg ? xdg : "");
  std::lock_guard lock(mutex);
  if (auto it = known.find(key); it != known.end()) return it->second;
  fs::path found;
  try {
    // the user's own configuration, read from no repository
    git_runner::RunOptions options;
    options.time_limit = std::chrono::seconds(5);
    const process::Result r =
        git_runner::user_git({"config", "--global", "--path", "--get", "core.excludesFile"}, options);
    std::string v = r.status.success() ? r.out : std::string();
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    if (!v.empty()) found = v;
  } catch (const std::exception&) {
  }
  if (found.empty()) {
    if (xdg != nullptr && *xdg == '/') {
      found = fs::path(xdg) / "git" / "ignore";
    } else {
      try {
        found = files::home_dir() / ".config" / "git" / "ignore";
      } catch (const std::exception&) {
      }
    }
  }
  known.emplace(key, found);
  return found;
}

// One folder's ignore files, deepest first in the stack below.
struct Level {
  fs::path dir;
  std::shared_ptr<const IgnoreFile> ignore;     // .ignore
  std::shared_ptr<const IgnoreFile> gitignore;  // .gitignore (inside a repository only)
};

struct Context {
  std::vector<Level> levels;                  // root's parents first, deepest last
  std::shared_ptr<const IgnoreFile> exclude;  // .git/info/exclude of the repository
  std::shared_ptr<const IgnoreFile> global;
  bool in_repo = false;
};

bool ignored(const Context& ctx, const fs::path& path, bool is_dir) {
  for (auto it = ctx.levels.rbegin(); it != ctx.levels.rend(); ++it) {
    for (const auto* f : {&it->ignore, &it->gitignore}) {
      if (!*f) continue;
      const auto m = (*f)->match(path, is_dir);
      if (m != IgnoreFile::Match::none) return m == IgnoreFile::Match::ignore;
    }
  }
  for (const auto* f : {&ctx.exclude, &ctx.global}) {
    if (!*f) continue;
    const auto m = (*f)->match(path, is_dir);
    if (m != IgnoreFile::Match::none) return m == IgnoreFile::Match::ignore;
  }
  return false;
}

}  // namespace

GlobMatcher::GlobMatcher(std::string_view glob, bool path_mode) : path_mode_(path_mode) {
  // The glob is read once into tokens; "/" (plain or escaped) ends a
  // segment in path mode, except inside a class, which can never match it.
  std::vector<std::vector<Token>> segments(1);
  bool globstar_alone = false;  // the current segment is exactly "**"
  std::size_t i = 0;
  while (i < glob.size()) {
    const char c = glob[i];
    auto& tokens = segments.back();
    if (c == '*') {
      std::size_t j = i;
      while (j < glob.size() && glob[j] == '*') ++j;
      const bool whole_segment = path_mode && j - i == 2 && tokens.empty() && (j == glob.size() || glob[j] == '/');
      if (whole_segment) {
        globstar_alone = true;
      } else if (tokens.empty() || tokens.back().kind != Token::star) {
        tokens.push_back(Token::of(Token::star));
      }
      i = j;
      continue;
    }
    if (c == '/' && path_mode) {
      segments.emplace_back();
      kinds_.push_back(globstar_alone ? Segment::any_folders : Segment::tokens);
      globstar_alone = false;
      ++i;
      continue;
    }
    if (c == '?') {
      tokens.push_back(Token::of(Token::any));
      ++i;
      continue;
    }
    if (c == '[') {
      Token t = Token::of(Token::klass);
      std::size_t k = i + 1;
      if (k < glob.size() && (glob[k] == '!' || glob[k] == '^')) {
        t.negated = true;
        ++k;
      }
      bool first = true;
      while (k < glob.size() && (first || glob[k] != ']')) {
        first = false;
        unsigned char lo = static_cast<unsigned char>(glob[k]);
        if (lo == '\\' && k + 1 < glob.size()) lo = static_cast<unsigned char>(glob[++k]);
        unsigned char hi = lo;
        if (k + 2 < glob.size() && glob[k + 1] == '-' && glob[k + 2] != ']') {
          hi = static_cast<unsigned char>(glob[k + 2]);
          k += 2;
        }
        t.ranges.emplace_back(lo, hi);
        ++k;
      }
      if (k >= glob.size()) {
        // no closing bracket: the pattern matches nothing
        never_ = true;
        return;
      }
      tokens.push_back(std::move(t));
      i = k + 1;
      continue;
    }
    char lit = c;
    if (c == '\\' && i + 1 < glob.size()) lit = glob[++i];
    ++i;
    if (lit == '/' && path_mode) {
      segments.emplace_back();
      kinds_.push_back(globstar_alone ? Segment::any_folders : Segment::tokens);
      globstar_alone = false;
      continue;
    }
    tokens.push_back(Token::of(Token::literal, static_cast<unsigned char>(lit)));
  }
  // a trailing "/**" stands for everything below, not for the folder itself
  kinds_.push_back(globstar_alone ? (segments.size() > 1 ? Segment::some_folders : Segment::any_folders)
                                  : Segment::tokens);
  segments_ = std::move(segments);
}

bool GlobMatcher::Token::matches(unsigned char c) const {
  switch (kind) {
    case literal: return c == ch;
    case any: return true;
    case klass: {
      bool in = false;
      for (const auto& [lo, hi] : ranges) in = in || (c >= lo && c <= hi);
      return in != negated;
    }
    case star: break;
  }
  return false;
}

// One segment's tokens against one piece of text: on a mismatch only the
// last star takes one more character, so the work is bounded by the product
// of the two lengths whatever the number of stars.
bool GlobMatcher::segment_matches(const std::vector<Token>& tk, std::string_view s) {
  std::size_t p = 0, n = 0;
  std::size_t star_p = std::string::npos, star_n = 0;
  while (n < s.size()) {
    if (p < tk.size() && tk[p].kind == Token::star) {
      star_p = p++;
      star_n = n;
    } else if (p < tk.size() && tk[p].matches(static_cast<unsigned char>(s[n]))) {
      ++p;
      ++n;
    } else if (star_p != std::string::npos) {
      p = star_p + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < tk.size() && tk[p].kind == Token::star) ++p;
  return p == tk.size();
}

bool GlobMatcher::matches(std::string_view text) const {
  if (never_) return false;
  if (!path_mode_) return segment_matches(segments_.front(), text);
  // The segments the text has reached so far, as a set of pattern positions
  // (segments_.size() meaning the whole pattern): each text segment moves
  // every position at once, so "**" never retries anything.
  const std::size_t end = segments_.size();
  std::vector<bool> at(end + 1, false), next(end + 1, false);
  auto close = [&](std::vector<bool>& s) {
    for (std::size_t k = 0; k < end; ++k) {
      if (s[k] && kinds_[k] == Segment::any_folders) s[k + 1] = true;
    }
  };
  at[0] = true;
  close(at);
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = text.find('/', from);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view piece = text.substr(from, slash - from);
    std::fill(next.begin(), next.end(), false);
    bool any = false;
    for (std::size_t k = 0; k < end; ++k) {
      if (!at[k]) continue;
      switch (kinds_[k]) {
        case Segment::any_folders: next[k] = true; break;
        case Segment::some_folders: next[k] = next[k + 1] = true; break;
        case Segment::tokens:
          if (segment_matches(segments_[k], piece)) next[k + 1] = true;
          break;
      }
    }
    close(next);
    for (bool b : next) any = any || b;
    at.swap(next);
    if (!any) return false;
    if (slash == text.size()) break;
    from = slash + 1;
  }
  return at[end];
}

bool glob_match(std::string_view glob, std::string_view text, bool path_mode) {
  return GlobMatcher(glob, path_mode).matches(text);
}

IgnoreFile::IgnoreFile(fs::path base, std::string_view content) : base_(std::move(base)) {
  std::size_t pos = 0;
  while (pos <= content.size()) {
    std::size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) nl = content.size();
    std::string_view line = trim_right_unescaped(content.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    Pattern p;
    if (line.front() == '!') {
      p.negated = true;
      line.remove_prefix(1);
    } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '#' || line[1] == '!')) {
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      p.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    p.anchored = line.find('/') != std::string_view::npos;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    p.glob = GlobMatcher(line);
    patterns_.push_back(std::move(p));
  }
}

std::shared_ptr<const IgnoreFile> IgnoreFile::read(const fs::path& file, fs::path base) {
  try {
    auto f = std::make_shared<IgnoreFile>(std::move(base), files::read_regular(file));
    if (f->empty()) return nullptr;
    return f;
  } catch (const std::exception&) {
    return nullptr;
  }
}

IgnoreFile::Match IgnoreFile::match(const fs::path& path, bool is_dir) const {
  const std::string rel = relative_under(base_, path);
  if (rel.empty()) return Match::none;
  const std::size_t slash = rel.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    const bool hit = it->anchored ? it->glob.matches(rel) : it->glob.matches(name);
    if (hit) return it->negated ? Match::keep : Match::ignore;
  }
  return Match::none;
}

namespace {

// The ignore files of the root's parents, the repository's exclude file and
// the user's global one, for a walk of `root` (absolute, normal).
Context outer_context(const fs::path& root) {
  std::error_code ec;
  Context ctx;
  // the repository: the nearest folder at or above the root holding .git
  fs::path repo;
  for (fs::path p = root;; p = p.parent_path()) {
    if (fs::exists(p / ".git", ec)) {
      repo = p;
      break;
    }
    if (p == p.root_path() || p.empty()) break;
  }
  ctx.in_repo = !repo.empty();
  // the root's parents, outermost first; git files only within the repository
  std::vector<fs::path> chain;
  for (fs::path p = root.parent_path(); !p.empty(); p = p.parent_path()) {
    chain.push_back(p);
    if (p == p.root_path()) break;
  }
  std::reverse(chain.begin(), chain.end());
  for (const fs::path& p : chain) {
    const bool inside = ctx.in_repo && relative_under(repo, p / "x") != "";
    Level l;
    l.dir = p;
    l.ignore = IgnoreFile::read(p / ".ignore", p);
    if (inside) l.gitignore = IgnoreFile::read(p / ".gitignore", p);
    if (l.ignore || l.gitignore) ctx.levels.push_back(std::move(l));
  }
  if (ctx.in_repo) {
    ctx.exclude = IgnoreFile::read(repo / ".git" / "info" / "exclude", repo);
    if (const fs::path g = global_excludes_file(); !g.empty()) ctx.global = IgnoreFile::read(g, repo);
  }
  return ctx;
}

// An ignore file of the tree, read beneath its root.
std::shared_ptr<const IgnoreFile> read_ignore_file(const files::ProjectRoot& root, const std::string& rel,
                                                   fs::path base) {
  try {
    auto f = std::make_shared<IgnoreFile>(std::move(base), root.read(rel, files::max_file_bytes()));
    if (f->empty()) return nullptr;
    return f;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

files::WalkEnd walk_files(const files::ProjectRoot& root, const std::function<bool(const WalkEntry&)>& visit,
                          const runtime::CancellationToken& cancel,
                          const std::function<bool(std::string_view)>& skip_folder, const files::WalkLimits& limits) {
  std::error_code ec;
  fs::path base = fs::absolute(root.path(), ec).lexically_normal();
  if (ec) base = root.path();
  if (base.has_filename() == false && base != base.root_path()) base = base.parent_path();
  Context ctx = outer_context(base);
  const auto full = [&](std::string_view rel) { return rel.empty() ? base : base / fs::path(rel); };
  files::WalkHooks hooks;
  // each folder's ignore files are read only when its listing holds them:
  // most folders have none, and a failed open per folder is what a cold
  // first walk waits on
  hooks.entered = [&](std::string_view folder, const std::vector<files::BeneathEntry>& entries) {
    bool has_ignore = false;
    bool has_gitignore = false;
    for (const files::BeneathEntry& e : entries) {
      has_ignore = has_ignore || e.name == ".ignore";
      has_gitignore = has_gitignore || e.name == ".gitignore";
    }
    const std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
    Level level;
    level.dir = full(folder);
    if (has_ignore) level.ignore = read_ignore_file(root, prefix + ".ignore", level.dir);
    if (has_gitignore && ctx.in_repo) level.gitignore = read_ignore_file(root, prefix + ".gitignore", level.dir);
    ctx.levels.push_back(std::move(level));
  };
  hooks.left = [&](std::string_view) { ctx.levels.pop_back(); };
  files::WalkOptions options;
  options.limits = limits;
  return files::walk_beneath(
      root, "", options,
      [&](const files::WalkItem& item) {
        if (cancel.is_cancelled()) return files::WalkStep::stop;
        if (item.name.front() == '.') return files::WalkStep::skip;  // hidden entries
        const fs::path path = full(item.relative);
        if (item.is_directory) {
          // links to folders are not followed
          if (item.is_link) return files::WalkStep::skip;
          if ((skip_folder && skip_folder(item.name)) || ignored(ctx, path, true)) return files::WalkStep::skip;
          return files::WalkStep::go_on;
        }
        // a link that leads out (or nowhere) is not the tree's: not handed out
        if (item.is_link && !item.is_file) return files::WalkStep::go_on;
        if (ignored(ctx, path, false)) return files::WalkStep::go_on;
        return visit(WalkEntry{path, item.is_link, item.relative}) ? files::WalkStep::go_on : files::WalkStep::stop;
      },
      hooks);
}

void walk_files(const fs::path& root, const std::function<bool(const WalkEntry&)>& visit,
                const runtime::CancellationToken& cancel, const std::function<bool(std::string_view)>& skip_folder) {
  std::optional<files::ProjectRoot> opened;
  try {
    opened.emplace(root);
  } catch (const std::system_error&) {
    return;
  }
  try {
    walk_files(*opened, visit, cancel, skip_folder);
  } catch (const std::system_error&) {
  }
}

}  // namespace corvanta::daemon::search
