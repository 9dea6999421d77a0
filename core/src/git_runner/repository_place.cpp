#include "corvanta/git_runner/repository_place.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvanta/files/files.h"
#include "corvanta/git_runner/git_runner.h"
#include "git_runner/launch.h"

namespace corvanta::git_runner {
namespace fs = std::filesystem;

namespace {

// What a small file the repository names holds, read without blocking and
// bounded: a FIFO or a huge file planted there stalls no reader. Empty when
// it is not there; none when it is there but no small regular file.
std::optional<std::string> small_file(const fs::path& file) {
  try {
    return files::read_regular(file, 64 * 1024);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::string();
    return std::nullopt;
  }
}

std::optional<std::string> first_line(const fs::path& file) {
  auto text = small_file(file);
  if (!text) return std::nullopt;
  std::string line = text->substr(0, text->find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  return ec ? fs::path() : out;
}

bool at_or_below(const fs::path& root, const fs::path& p) { return same_folder(root, p) || resolves_below(root, p); }

// The lines git answers about where a folder's repository lies. rev-parse
// and config --get start nothing; fsmonitor, the one setting that would
// start a program before the answer, is off, and the child is held to
// git's programs all the same. Git's own location variables of this
// process are not handed on: the answer is the folder's.
std::optional<std::vector<std::string>> answer(const fs::path& dir, std::vector<std::string> args) {
  process::Environment env = process::Environment::inherited();
  for (const char* name :
       {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
        "GIT_INDEX_FILE", "GIT_NAMESPACE", "GIT_CONFIG_PARAMETERS"})
    env.unset(name);
  for (std::size_t i = 0;; ++i) {
    const std::string key = "GIT_CONFIG_KEY_" + std::to_string(i), value = "GIT_CONFIG_VALUE_" + std::to_string(i);
    if (!env.get(key) && !env.get(value)) break;
    env.unset(key);
    env.unset(value);
  }
  env.set("GIT_OPTIONAL_LOCKS", "0");
  process::Command cmd = detail::looking_git(dir, std::move(env), std::move(args));
  cmd.capture_limit = 64 * 1024;
  try {
    auto r = detail::Launch::run(std::move(cmd));
    // an answer cut at its bound names no folder
    if (!r.status.success() || r.timed_out || r.out_bytes > r.out.size()) return std::nullopt;
    std::vector<std::string> lines;
    for (std::string_view rest = r.out; !rest.empty();) {
      const auto lf = rest.find('\n');
      std::string line(rest.substr(0, lf));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    }
    return lines;
  } catch (const process::Error&) {
    return std::nullopt;
  }
}

// An alternates line as git reads it: a line in double quotes is C-quoted.
std::optional<std::string> unquoted(std::string_view line) {
  if (!line.starts_with('"')) return std::string(line);
  std::string out;
  for (std::size_t i = 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') return i + 1 == line.size() ? std::optional<std::string>(out) : std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == line.size()) return std::nullopt;
    const char e = line[i];
    if (e >= '0' && e <= '3' && i + 2 < line.size()) {
      int v = 0;
      for (int k = 0; k < 3; ++k, ++i) {
        if (line[i] < '0' || line[i] > '7') return std::nullopt;
        v = v * 8 + (line[i] - '0');
      }
      --i;
      out.push_back(static_cast<char>(v));
      continue;
    }
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\':
      case '"': out.push_back(e); break;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// What leads out of `roots` through the object stores `objects` borrows
// from (objects/info/alternates, followed as git follows them, within
// bounds), or an objects/info/http-alternates; none when nothing does.
std::optional<std::string> alternates_leading_out(const fs::path& objects, const std::vector<fs::path>& roots,
                                                  int depth, int& budget) {
  std::error_code ec;
  if (fs::exists(objects / "info" / "http-alternates", ec))
    return fmt::format("its objects/info/http-alternates borrows objects from the web: {}",
                       (objects / "info" / "http-alternates").string());
  const auto listed = small_file(objects / "info" / "alternates");
  if (!listed)
    return fmt::format("its objects/info/alternates cannot be read as git reads it: {}",
                       (objects / "info" / "alternates").string());
  std::istringstream in(*listed);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (--budget < 0 || depth > 5) return fmt::format("its objects/info/alternates borrow from too many stores");
    const auto entry = unquoted(line);
    if (!entry) return fmt::format("an objects/info/alternates entry git reads otherwise: {}", line);
    fs::path store{*entry};
    if (store.is_relative()) store = objects / store;
    const fs::path real = resolved(store);
    bool inside = false;
    for (const auto& root : roots) inside = inside || (!real.empty() && at_or_below(root, real));
    if (!inside)
      return fmt::format("an objects/info/alternates entry lies outside the project: {}",
                         real.empty() ? store.string() : real.string());
    if (auto deeper = alternates_leading_out(real, roots, depth + 1, budget)) return deeper;
  }
  return std::nullopt;
}

// Every link inside the folder `fd` (`path` by name), and where each
// resolves, walked by descriptor, its entries by the type the folder lists;
// false when the walk ran past its bound (what it found is in `out`).
struct Link {
  fs::path at;      // the link itself
  fs::path target;  // where it resolves (links on the way followed)
};
// `loose`: the folders of loose objects (objects/<two hex digits>) are
// walked too; where the kernel holds the runs, a link among the objects
// themselves leads nowhere, and their thousands of files are passed by.
bool loose_objects(const fs::path& path, std::string_view name) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return path.filename() == "objects" && name.size() == 2 && hex(name[0]) && hex(name[1]);
}

bool links_inside(int fd, const fs::path& path, int depth, std::size_t& budget, std::vector<Link>& out, bool loose,
                  std::vector<fs::path>& walked) {
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return true;  // a folder git could not read either
  }
  walked.push_back(path);
  bool whole = true;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (budget == 0) {
      whole = false;
      break;
    }
    --budget;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(listing), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) {
      std::array<char, 4096> buf{};
      const ssize_t n = ::readlinkat(::dirfd(listing), e->d_name, buf.data(), buf.size() - 1);
      fs::path target = n > 0 ? fs::path(std::string(buf.data(), static_cast<std::size_t>(n))) : fs::path();
      if (target.is_relative()) target = path / target;
      const fs::path real = resolved(target);
      out.push_back({path / std::string(name), real.empty() ? target : real});
    } else if (type == DT_DIR) {
      if (depth >= 24) {
        whole = false;
        continue;
      }
      if (!loose && loose_objects(path, name)) continue;
      const int sub = ::openat(::dirfd(listing), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      whole = links_inside(sub, path / std::string(name), depth + 1, budget, out, loose, walked) && whole;
      if (!whole && budget == 0) break;
    }
  }
  ::closedir(listing);
  return whole;
}

// What `place.git_dir` and `place.common_dir` link to, added to the
// place's outside (for what lies beyond `roots`) and to `targets`.
void judge_links(RepositoryPlace& place, const std::vector<fs::path>& roots, std::vector<fs::path>& targets,
                 std::vector<fs::path>& folders) {
  std::vector<fs::path> walked;
  for (const fs::path& dir : {place.common_dir, place.git_dir}) {
    if (std::any_of(walked.begin(), walked.end(), [&](const fs::path& w) { return at_or_below(w, dir); })) continue;
    walked.push_back(dir);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    std::size_t budget = 1'000'000;
    std::vector<Link> links;
    if (!links_inside(fd, dir, 0, budget, links, !file_held(), folders))
      place.outside.push_back(fmt::format("its git dir holds too many entries to judge: {}", dir.string()));
    for (auto& link : links) {
      bool inside = false;
      for (const auto& root : roots) inside = inside || at_or_below(root, link.target);
      if (!inside)
        place.outside.push_back(
            fmt::format("{} is a link that leads outside the project: {}", link.at.string(), link.target.string()));
      targets.push_back(std::move(link.target));
    }
  }
}

// The objects stores `objects` borrows from (objects/info/alternates,
// followed as git follows them, within bounds).
void alternate_stores(const fs::path& objects, int depth, int& budget, std::vector<fs::path>& out) {
  const auto listed = small_file(objects / "info" / "alternates");
  if (!listed) return;
  std::istringstream in(*listed);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty() || line.front() == '#' || --budget < 0 || depth > 5) continue;
    const auto entry = unquoted(line);
    if (!entry) continue;
    fs::path store{*entry};
    if (store.is_relative()) store = objects / store;
    const fs::path real = resolved(store);
    if (real.empty()) continue;
    out.push_back(real);
    alternate_stores(real, depth + 1, budget, out);
  }
}

// Where git's answers put the repository of `folder`, within `boundary`:
// the place as git answers it with `outside` filled, no descriptor opened;
// `roots` gets the folders its data may lie in.
RepositoryPlace resolve(const fs::path& folder, const fs::path& boundary, const fs::path& holder,
                        std::vector<fs::path>& roots) {
  roots = {boundary};
  RepositoryPlace place;
  place.boundary = boundary;
  // no folder: git would run in the daemon's own working folder
  if (folder.empty()) return place;
  const fs::path dot = holder / ".git";
  std::error_code ec;
  const auto dot_type = fs::symlink_status(dot, ec).type();

  auto lines = answer(
      folder, {"rev-parse", "--path-format=absolute", "--absolute-git-dir", "--git-common-dir", "--show-toplevel"});
  if (!lines) {
    // a bare repository, or a git dir asked from inside: no work tree
    lines = answer(folder, {"rev-parse", "--path-format=absolute", "--absolute-git-dir", "--git-common-dir"});
    if (lines) lines->emplace_back();
  }
  // no repository git would find: nothing to read or change there
  if (!lines) return place;
  auto out = [&](std::string words) {
    place.outside.push_back(std::move(words));
    return place;
  };
  if (lines->size() != 3 || (*lines)[0].empty() || (*lines)[1].empty())
    return out(fmt::format("git names a place for the repository of {} that cannot be read", dot.string()));
  place.found = true;
  place.git_dir = resolved((*lines)[0]);
  place.common_dir = resolved((*lines)[1]);
  place.work_tree = (*lines)[2].empty() ? fs::path() : resolved((*lines)[2]);
  if (place.git_dir.empty() || place.common_dir.empty() || (!(*lines)[2].empty() && place.work_tree.empty()))
    return out(fmt::format("git names a repository for {} that cannot be resolved", folder.string()));

  // a project without a repository of its own, inside one above it: beyond
  // the project's folder, which is all a narrow run may reach
  if (!at_or_below(boundary, holder))
    return out(fmt::format("the project has no repository of its own: git finds the one of {}", holder.string()));

  // the folders git's data may lie in: the boundary; and the repository of
  // git's own linked worktree, or a submodule's, when it names this folder
  // back (nothing else there can be made to point here)
  if (!at_or_below(boundary, place.git_dir)) {
    bool named_back = false;
    if (place.git_dir.parent_path().filename() == "worktrees") {
      const std::string back = first_line(place.git_dir / "gitdir").value_or("");
      named_back = !back.empty() && same_folder(fs::path(back), dot) &&
                   same_folder(place.git_dir.parent_path().parent_path(), place.common_dir);
    } else if (auto tree = answer(folder, {"--git-dir=" + place.git_dir.string(), "config", "--get", "core.worktree"});
               tree && tree->size() == 1) {
      fs::path t{(*tree)[0]};
      if (t.is_relative()) t = place.git_dir / t;
      named_back = same_folder(t, holder);
    }
    if (!named_back) {
      const char* what = dot_type == fs::file_type::symlink   ? ".git is a link that leads outside the project"
                         : dot_type == fs::file_type::regular ? ".git is a file that leads outside the project"
                                                              : "its git dir lies outside the project";
      return out(fmt::format("{}: {}", what, place.git_dir.string()));
    }
    roots.push_back(place.git_dir);
    roots.push_back(place.common_dir);
    if (place.common_dir.filename() == ".git") roots.push_back(place.common_dir.parent_path());
  }
  bool common_inside = false;
  for (const auto& root : roots) common_inside = common_inside || at_or_below(root, place.common_dir);
  if (!common_inside)
    return out(fmt::format("its git common dir lies outside the project: {}", place.common_dir.string()));
  // core.worktree can send git to another folder's files as well
  if (!place.work_tree.empty() && !at_or_below(boundary, place.work_tree))
    return out(fmt::format("its git work tree lies outside the project: {}", place.work_tree.string()));
  // every worktree of the repository: git writes to and removes what
  // their gitdir names; one outside stays only when it names its entry back
  // (a worktree git made there), or is gone (git prunes it)
  int worktrees = 0;
  for (fs::directory_iterator it(place.common_dir / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    // a listing cut short says nothing of the rest
    if (++worktrees > 1000)
      return out(fmt::format("its repository has too many worktrees to judge: {}", place.common_dir.string()));
    const auto entry = first_line(it->path() / "gitdir");
    if (!entry) return out(fmt::format("a worktree entry of its repository cannot be read: {}", it->path().string()));
    const std::string& named = *entry;
    if (named.empty()) continue;
    fs::path target{named};
    if (target.is_relative()) target = it->path() / target;
    bool inside = false;
    for (const auto& root : roots) inside = inside || at_or_below(root, target);
    if (inside || !fs::exists(fs::symlink_status(target, e2))) continue;
    const std::string back = fs::is_regular_file(fs::symlink_status(target, e2)) ? first_line(target).value_or("") : "";
    if (back.starts_with("gitdir:")) {
      std::string_view b = std::string_view(back).substr(7);
      while (!b.empty() && b.front() == ' ') b.remove_prefix(1);
      fs::path admin{std::string(b)};
      if (admin.is_relative()) admin = target.parent_path() / admin;
      if (same_folder(admin, it->path())) continue;
    }
    return out(fmt::format("a worktree of its repository lies outside the project: {}", target.string()));
  }
  int budget = 64;
  if (auto borrowed = alternates_leading_out(place.common_dir / "objects", roots, 0, budget))
    place.outside.push_back(std::move(*borrowed));
  return place;
}

// What an entry was when the judgement looked at it (links not
// followed): one made, removed, replaced or changed since makes another.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  std::int64_t mtime_ns = -1, ctime_ns = -1;
  off_t size = -1;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};
Stamp stamp_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {st.st_dev,
          st.st_ino,
          st.st_mode,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
          st.st_size};
}
using Stamps = std::vector<std::pair<fs::path, Stamp>>;

// What a folder that git's own files are written into was: which folder
// it is, not when it last changed (the user's own git rewrites the index,
// refs and logs inside it all day).
Stamp folder_stamp_of(const fs::path& p) {
  Stamp st = stamp_of(p);
  if (S_ISDIR(st.mode)) st.mtime_ns = st.ctime_ns = st.size = -1;
  return st;
}

// The entries a judgement of `place` read, kept only where the kernel
// holds the runs: the .git git finds and the folders on the way to it, the
// files that name where the data lies, and which folders the git dir, the
// common dir and the work tree are. A link planted inside them since leads
// where no run may go (the hold has only what was judged), so what git
// itself writes there (the index, refs, logs) asks for no new walk.
Stamps judged_stamps(const fs::path& folder, const fs::path& holder, const RepositoryPlace& place) {
  std::vector<fs::path> paths{folder};
  std::error_code ec;
  for (fs::path at = fs::absolute(folder, ec).lexically_normal();; at = at.parent_path()) {
    paths.push_back(at / ".git");
    if (at == holder || at == at.parent_path()) break;
  }
  for (const fs::path& dir : {place.git_dir, place.common_dir})
    for (const char* name : {"", "commondir", "gitdir", "config", "config.worktree"})
      paths.push_back(*name ? dir / name : dir);
  for (const char* name : {"objects/info", "objects/info/alternates", "objects/info/http-alternates", "worktrees"})
    paths.push_back(place.common_dir / name);
  for (fs::directory_iterator it(place.common_dir / "worktrees", ec), end; !ec && it != end; it.increment(ec))
    paths.push_back(it->path() / "gitdir");
  if (!place.work_tree.empty()) paths.push_back(place.work_tree);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  // the folders git writes its own files into
  std::vector<fs::path> written{folder, place.git_dir, place.common_dir, place.work_tree};
  for (fs::path at = fs::absolute(folder, ec).lexically_normal();; at = at.parent_path()) {
    written.push_back(at / ".git");
    if (at == holder || at == at.parent_path()) break;
  }
  Stamps out;
  for (auto& p : paths) {
    const bool folder_of_git = std::find(written.begin(), written.end(), p) != written.end();
    const Stamp st = folder_of_git ? folder_stamp_of(p) : stamp_of(p);
    out.emplace_back(std::move(p), st);
  }
  return out;
}

// Whether the descriptor `held` still names `path` (what was judged): a
// folder renamed away, or a link put in its place, since git answered
// would make the hold and the judgement two things.
bool names(const std::shared_ptr<const process::HeldPlace>& held, const fs::path& path) {
  return held && same_folder(held->real_path(), path);
}

}  // namespace

fs::path holder_of(const fs::path& folder) {
  std::error_code ec;
  fs::path dir = fs::absolute(folder, ec).lexically_normal();
  if (ec) return folder;
  if (!dir.has_filename()) dir = dir.parent_path();
  for (fs::path at = dir;; at = at.parent_path()) {
    if (fs::symlink_status(at / ".git", ec).type() != fs::file_type::not_found && !ec) return at;
    if (at == at.parent_path()) return dir;
  }
}

namespace {

// Judgements kept until an entry they read changes, where the kernel holds
// the runs (so that a link planted since leads nowhere, whatever was kept):
// a request then costs no git to tell where its repository lies.
struct Kept {
  Stamps stamps;
  RepositoryPlace place;
};

bool still_same(const Stamps& stamps) {
  return std::all_of(stamps.begin(), stamps.end(), [](const auto& s) {
    const Stamp now = s.second.mtime_ns == -1 && S_ISDIR(s.second.mode) ? folder_stamp_of(s.first) : stamp_of(s.first);
    return now == s.second;
  });
}
std::mutex kept_mutex;
std::map<std::string, Kept> kept_places;

}  // namespace

RepositoryPlace judge_place(const fs::path& folder, Reach reach, const fs::path& project) {
  const fs::path holder = holder_of(folder);
  const fs::path own = project.empty() ? folder : project;
  const fs::path boundary = resolved(reach == Reach::window ? holder : own);
  const bool keep = file_held();
  const std::string key = folder.string() + '\0' + boundary.string() + '\0' + (reach == Reach::window ? "w" : "p");
  if (keep) {
    std::lock_guard lock(kept_mutex);
    if (auto it = kept_places.find(key); it != kept_places.end()) {
      if (still_same(it->second.stamps)) return it->second.place;
      kept_places.erase(it);
    }
  }
  // judged, then held: the places are opened with no link on the way and
  // must still be what git answered; a repository that keeps changing
  // under the judgement is refused
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<fs::path> roots;
    RepositoryPlace place = resolve(folder, boundary.empty() ? folder : boundary, holder, roots);
    std::vector<fs::path> data, walked;
    if (place.found) {
      data = {place.git_dir, place.common_dir};
      // what git reads besides: the alternates' stores and the targets of
      // the links inside its data (those beyond the boundary are told)
      int budget = 64;
      alternate_stores(place.common_dir / "objects", 0, budget, data);
      judge_links(place, roots, data, walked);
    }
    if (!place.outside.empty()) place.leads_out = place.outside.front();
    if (!place.found) {
      place.tree = process::HeldPlace::open(folder);
      return place;
    }
    // a narrow run that leads out runs nothing: nothing to hold
    if (reach == Reach::project && place.leads_out) return place;
    const fs::path tree = place.work_tree.empty() ? resolved(folder) : place.work_tree;
    place.tree = process::HeldPlace::open_exact(tree);
    bool same = names(place.tree, tree);
    for (std::size_t i = 0; same && i < data.size(); ++i) {
      // git's own answers are resolved paths: opened exactly; a link's
      // target may be missing (git fails there as it would)
      auto held = i < 2 ? process::HeldPlace::open_exact(data[i]) : process::HeldPlace::open(data[i]);
      if (i < 2) same = names(held, data[i]);
      if (held) place.data.push_back(std::move(held));
    }
    if (!same) continue;
    // kept only what holds nothing beyond git's own two folders: another
    // store's or a link's target is judged anew each time
    if (keep && data.size() == 2 && !place.leads_out) {
      Kept fresh{judged_stamps(folder, holder, place), place};
      std::lock_guard lock(kept_mutex);
      if (kept_places.size() > 256) kept_places.clear();
      kept_places[key] = std::move(fresh);
    }
    return place;
  }
  RepositoryPlace changing;
  changing.boundary = boundary;
  changing.outside.push_back(fmt::format("its repository kept changing while it was judged: {}", folder.string()));
  changing.leads_out = changing.outside.front();
  return changing;
}

RepositoryPlace locate(const fs::path& folder) {
  RepositoryPlace place;
  if (folder.empty()) return place;
  auto lines = answer(folder, {"rev-parse", "--path-format=absolute", "--absolute-git-dir", "--git-common-dir"});
  if (!lines || lines->size() != 2 || (*lines)[0].empty() || (*lines)[1].empty()) return place;
  place.git_dir = resolved((*lines)[0]);
  place.common_dir = resolved((*lines)[1]);
  place.found = !place.git_dir.empty() && !place.common_dir.empty();
  return place;
}

bool resolves_below(const fs::path& repo, const fs::path& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(repo, ec);
  if (ec) return false;
  const fs::path resolved = fs::weakly_canonical(path.is_relative() ? root / path : path, ec);
  if (ec) return false;
  auto r = root.begin();
  auto p = resolved.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == resolved.end() || *p != *r) return false;
  }
  for (; p != resolved.end(); ++p)
    if (!p->empty()) return true;
  return false;
}

}  // namespace corvanta::git_runner
