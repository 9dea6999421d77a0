#include "search/walker.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "corvanta/files/files.h"
#include "corvanta/process/command.h"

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

bool class_match(std::string_view glob, std::size_t& gi, char c) {
  // glob[gi] == '['
  std::size_t i = gi + 1;
  bool negate = false;
  if (i < glob.size() && (glob[i] == '!' || glob[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  while (i < glob.size() && (first || glob[i] != ']')) {
    first = false;
    char lo = glob[i];
    if (lo == '\\' && i + 1 < glob.size()) lo = glob[++i];
    char hi = lo;
    if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
      hi = glob[i + 2];
      i += 2;
    }
    if (c >= lo && c <= hi) matched = true;
    ++i;
  }
  if (i >= glob.size()) return false;  // no closing bracket: no match
  gi = i + 1;
  return matched != negate;
}

bool match_here(std::string_view g, std::size_t gi, std::string_view t, std::size_t ti, bool path_mode) {
  while (gi < g.size()) {
    const char c = g[gi];
    if (c == '*') {
      const bool double_star = gi + 1 < g.size() && g[gi + 1] == '*';
      if (double_star && path_mode) {
        // "**/" matches any number of folders, "/**" everything below, "a/**/b" zero or more folders
        std::size_t next = gi + 2;
        const bool at_segment_start = gi == 0 || g[gi - 1] == '/';
        if (at_segment_start && next < g.size() && g[next] == '/') {
          // try zero folders, then skip one segment at a time
          if (match_here(g, next + 1, t, ti, path_mode)) return true;
          for (std::size_t k = ti; k < t.size(); ++k) {
            if (t[k] == '/' && match_here(g, next + 1, t, k + 1, path_mode)) return true;
          }
          return false;
        }
        if (at_segment_start && next == g.size()) return true;  // trailing "/**"
        // otherwise "**" is "*"
        gi = next - 1;
      }
      ++gi;
      for (std::size_t k = ti;; ++k) {
        if (match_here(g, gi, t, k, path_mode)) return true;
        if (k >= t.size() || (path_mode && t[k] == '/')) return false;
      }
    }
    if (ti >= t.size()) return false;
    if (c == '?') {
      if (path_mode && t[ti] == '/') return false;
      ++gi;
      ++ti;
      continue;
    }
    if (c == '[') {
      if (path_mode && t[ti] == '/') return false;
      std::size_t g2 = gi;
      if (!class_match(g, g2, t[ti])) return false;
      gi = g2;
      ++ti;
      continue;
    }
    char lit = c;
    if (c == '\\' && gi + 1 < g.size()) lit = g[++gi];
    if (t[ti] != lit) return false;
    ++gi;
    ++ti;
  }
  return ti == t.size();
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
    process::Command git{"git", {"config", "--global", "--path", "--get", "core.excludesFile"}};
    git.time_limit = std::chrono::seconds(5);
    const process::Result r = process::run(git);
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
  std::vector<Level> levels;  // root's parents first, deepest last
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

Level read_level(const fs::path& dir, bool in_repo) {
  Level l;
  l.dir = dir;
  l.ignore = IgnoreFile::read(dir / ".ignore", dir);
  if (in_repo) l.gitignore = IgnoreFile::read(dir / ".gitignore", dir);
  return l;
}

bool walk_dir(Context& ctx, const fs::path& dir, const std::function<bool(const WalkEntry&)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return true;
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name.front() == '.') continue;  // hidden entries
    entries.emplace_back(std::string(name), e->d_type);
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  for (auto& [name, type] : entries) {
    const fs::path path = dir / name;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      if (ignored(ctx, path, true)) continue;
      ctx.levels.push_back(read_level(path, ctx.in_repo));
      const bool go_on = walk_dir(ctx, path, visit);
      ctx.levels.pop_back();
      if (!go_on) return false;
      continue;
    }
    if (type == DT_LNK) {
      // links to folders are not followed
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    if (ignored(ctx, path, false)) continue;
    if (!visit(WalkEntry{path, type == DT_LNK})) return false;
  }
  return true;
}

}  // namespace

bool glob_match(std::string_view glob, std::string_view text, bool path_mode) {
  return match_here(glob, 0, text, 0, path_mode);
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
    p.glob = std::string(line);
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
  const std::string_view name = slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    const bool hit = it->anchored ? glob_match(it->glob, rel) : glob_match(it->glob, name);
    if (hit) return it->negated ? Match::keep : Match::ignore;
  }
  return Match::none;
}

void walk_files(const fs::path& root_in, const std::function<bool(const WalkEntry&)>& visit) {
  std::error_code ec;
  fs::path root = fs::absolute(root_in, ec).lexically_normal();
  if (ec) root = root_in;
  if (root.has_filename() == false && root != root.root_path()) root = root.parent_path();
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
  ctx.levels.push_back(read_level(root, ctx.in_repo));
  if (ctx.in_repo) {
    ctx.exclude = IgnoreFile::read(repo / ".git" / "info" / "exclude", repo);
    if (const fs::path g = global_excludes_file(); !g.empty()) ctx.global = IgnoreFile::read(g, repo);
  }
  walk_dir(ctx, root, visit);
}

}  // namespace corvanta::daemon::search
