#include "corvanta/git_runner/repository_place.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvanta/files/files.h"
#include "git_runner/own_programs.h"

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

bool same_folder(const fs::path& a, const fs::path& b) {
  const fs::path ca = resolved(a), cb = resolved(b);
  return !ca.empty() && ca == cb;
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
    auto r = process::run(cmd);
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

// The nearest folder at or above `project` holding a .git (file, folder or
// link): the folder whose repository git finds. The project itself when
// none does.
fs::path holder_of(const fs::path& project) {
  std::error_code ec;
  fs::path dir = fs::absolute(project, ec).lexically_normal();
  if (ec) return project;
  if (!dir.has_filename()) dir = dir.parent_path();
  for (fs::path at = dir;; at = at.parent_path()) {
    if (fs::symlink_status(at / ".git", ec).type() != fs::file_type::not_found && !ec) return at;
    if (at == at.parent_path()) return dir;
  }
}

RepositoryPlace resolve(const fs::path& project) {
  RepositoryPlace place;
  // no folder: git would run in the daemon's own working folder
  if (project.empty()) return place;
  const fs::path holder = holder_of(project);
  const fs::path dot = holder / ".git";
  std::error_code ec;
  const auto dot_type = fs::symlink_status(dot, ec).type();

  auto lines = answer(
      project, {"rev-parse", "--path-format=absolute", "--absolute-git-dir", "--git-common-dir", "--show-toplevel"});
  if (!lines) {
    // a bare repository, or a git dir asked from inside: no work tree
    lines = answer(project, {"rev-parse", "--path-format=absolute", "--absolute-git-dir", "--git-common-dir"});
    if (lines) lines->emplace_back();
  }
  // no repository git would find: nothing to read or change there
  if (!lines) return place;
  if (lines->size() != 3 || (*lines)[0].empty() || (*lines)[1].empty()) {
    place.leads_out = fmt::format("git names a place for the repository of {} that cannot be read", dot.string());
    return place;
  }
  place.found = true;
  place.git_dir = resolved((*lines)[0]);
  place.common_dir = resolved((*lines)[1]);
  place.work_tree = (*lines)[2].empty() ? fs::path() : resolved((*lines)[2]);
  if (place.git_dir.empty() || place.common_dir.empty() || (!(*lines)[2].empty() && place.work_tree.empty())) {
    place.leads_out = fmt::format("git names a repository for {} that cannot be resolved", project.string());
    return place;
  }

  // the folders git's data may lie in: the project; and the repository of
  // git's own linked worktree, or a submodule's, when it names this folder
  // back (nothing else there can be made to point here)
  std::vector<fs::path> roots{holder};
  if (!at_or_below(holder, place.git_dir)) {
    bool named_back = false;
    if (place.git_dir.parent_path().filename() == "worktrees") {
      const std::string back = first_line(place.git_dir / "gitdir").value_or("");
      named_back = !back.empty() && same_folder(fs::path(back), dot) &&
                   same_folder(place.git_dir.parent_path().parent_path(), place.common_dir);
    } else if (auto tree = answer(project, {"--git-dir=" + place.git_dir.string(), "config", "--get", "core.worktree"});
               tree && tree->size() == 1) {
      fs::path t{(*tree)[0]};
      if (t.is_relative()) t = place.git_dir / t;
      named_back = same_folder(t, holder);
    }
    if (!named_back) {
      const char* what = dot_type == fs::file_type::symlink   ? ".git is a link that leads outside the project"
                         : dot_type == fs::file_type::regular ? ".git is a file that leads outside the project"
                                                              : "its git dir lies outside the project";
      place.leads_out = fmt::format("{}: {}", what, place.git_dir.string());
      return place;
    }
    roots.push_back(place.git_dir);
    roots.push_back(place.common_dir);
    if (place.common_dir.filename() == ".git") roots.push_back(place.common_dir.parent_path());
  }
  bool common_inside = false;
  for (const auto& root : roots) common_inside = common_inside || at_or_below(root, place.common_dir);
  if (!common_inside) {
    place.leads_out = fmt::format("its git common dir lies outside the project: {}", place.common_dir.string());
    return place;
  }
  // core.worktree can send git to another folder's files as well
  if (!place.work_tree.empty() && !at_or_below(holder, place.work_tree)) {
    place.leads_out = fmt::format("its git work tree lies outside the project: {}", place.work_tree.string());
    return place;
  }
  // every worktree of the repository: git writes to and removes what
  // their gitdir names; one outside stays only when it names its entry back
  // (a worktree git made there), or is gone (git prunes it)
  int worktrees = 0;
  for (fs::directory_iterator it(place.common_dir / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    // a listing cut short says nothing of the rest
    if (++worktrees > 1000) {
      place.leads_out = fmt::format("its repository has too many worktrees to judge: {}", place.common_dir.string());
      return place;
    }
    const auto entry = first_line(it->path() / "gitdir");
    if (!entry) {
      place.leads_out = fmt::format("a worktree entry of its repository cannot be read: {}", it->path().string());
      return place;
    }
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
    place.leads_out = fmt::format("a worktree of its repository lies outside the project: {}", target.string());
    return place;
  }
  int budget = 64;
  place.leads_out = alternates_leading_out(place.common_dir / "objects", roots, 0, budget);
  return place;
}

// The places the open scopes of this thread resolved, by folder.
struct Scope {
  std::map<fs::path, RepositoryPlace> places;
  bool narrow = false;
  // what a narrow scope judged of folders nobody checked: refused or not,
  // never pinned (a git init in a new folder must not be sent elsewhere)
  std::map<fs::path, std::optional<std::string>> judged;
};
thread_local std::vector<Scope> kept;

fs::path key_of(const fs::path& dir) {
  std::error_code ec;
  fs::path key = fs::absolute(dir, ec).lexically_normal();
  if (!ec && !key.has_filename() && key.has_parent_path()) key = key.parent_path();
  return ec ? dir : key;
}

}  // namespace

class PlaceScope::Copy {
 public:
  explicit Copy(Scope s) : scope(std::move(s)) {}
  Scope scope;
};

PlaceScope::PlaceScope(bool narrow) { kept.push_back(Scope{{}, narrow, {}}); }

std::shared_ptr<const PlaceScope::Copy> PlaceScope::copy() {
  return kept.empty() ? nullptr : std::make_shared<const Copy>(kept.back());
}

PlaceScope::PlaceScope(const std::shared_ptr<const Copy>& from) : opened_(from != nullptr) {
  if (from) kept.push_back(from->scope);
}

PlaceScope::~PlaceScope() {
  if (opened_) kept.pop_back();
}

RepositoryPlace repository_place(const fs::path& project) {
  if (kept.empty() || project.empty()) return resolve(project);
  auto& places = kept.back().places;
  const fs::path key = key_of(project);
  if (auto found = places.find(key); found != places.end()) return found->second;
  return places.emplace(key, resolve(project)).first->second;
}

std::optional<std::string> leads_outside(const fs::path& project) { return repository_place(project).leads_out; }

void pin_place(const fs::path& dir, process::Environment& env) {
  if (kept.empty() || dir.empty() || env.get("GIT_DIR")) return;
  Scope& scope = kept.back();
  const fs::path key = key_of(dir);
  const auto found = scope.places.find(key);
  if (scope.narrow) {
    // every untrusted git of a narrow request, whichever handler starts it
    // (the GitHub requests, the cost advisor, the ones no router check
    // names): a folder whose repository leads out is never run in
    std::optional<std::string> out;
    if (found != scope.places.end()) {
      out = found->second.leads_out;
    } else if (auto j = scope.judged.find(key); j != scope.judged.end()) {
      out = j->second;
    } else {
      out = scope.judged.emplace(key, resolve(dir).leads_out).first->second;
    }
    if (out)
      throw process::Error(
          fmt::format("the project's repository leads outside it ({}): only the window may run git there until the "
                      "project is trusted",
                      *out));
  }
  if (found == scope.places.end() || !found->second.found) return;
  const RepositoryPlace& place = found->second;
  env.set("GIT_DIR", place.git_dir.string());
  env.set("GIT_COMMON_DIR", place.common_dir.string());
  if (!place.work_tree.empty()) env.set("GIT_WORK_TREE", place.work_tree.string());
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
