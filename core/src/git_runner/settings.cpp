// The settings an untrusted run reads, whose each one is, and what the
// runner sets against them.

#include "git_runner/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>

#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "git_runner/launch.h"

namespace corvanta::git_runner {
namespace fs = std::filesystem;

namespace detail {

std::atomic<bool> neutralising_on{true};

bool neutralising() { return neutralising_on.load(); }
void set_neutralising(bool on) { neutralising_on.store(on); }

bool own_scope(std::string_view scope) { return scope == "local" || scope == "worktree"; }

std::vector<std::string_view> nul_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\0');
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return fields;
}

namespace {

// One query of the configuration git reads in `dir`; none when git could
// not tell. Reading the configuration runs nothing; fsmonitor is off first
// here as in every git this runner starts. A listing cut at its bound is
// as unknown as one git could not give.
std::optional<std::string> query(const fs::path& dir, const process::Environment& env, std::vector<std::string> args,
                                 std::size_t limit, bool none_is_empty) {
  process::Command cmd = looking_git(dir, env, std::move(args));
  cmd.capture_limit = limit;
  try {
    auto r = Launch::run(std::move(cmd));
    if (r.timed_out || r.out_bytes > r.out.size()) return std::nullopt;
    // 1: no such setting at all
    if (!(r.status.success() || (none_is_empty && r.status.code == 1))) return std::nullopt;
    return std::move(r.out);
  } catch (const process::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> config_query(const fs::path& dir, const process::Environment& env,
                                        std::vector<std::string> args) {
  args.insert(args.begin(), {"config", "-z"});
  return query(dir, env, std::move(args), 4 * 1024 * 1024, true);
}

// The settings of RunSetting that git in `dir` reads, added to `out`;
// false when git could not tell.
bool read_settings(const fs::path& dir, const process::Environment& env, const fs::path& submodule,
                   std::vector<RunSetting>& out) {
  const auto listing = config_query(dir, env, {"--show-scope", "--get-regexp", run_settings_pattern()});
  if (!listing) return false;
  // "scope NUL key LF value NUL" each, "scope NUL key NUL" for a key alone
  const auto fields = nul_fields(*listing);
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string_view entry = fields[i + 1];
    const auto lf = entry.find('\n');
    RunSetting s{std::string(fields[i]), std::string(entry.substr(0, lf)), std::nullopt, submodule};
    if (lf != std::string_view::npos) s.value = std::string(entry.substr(lf + 1));
    out.push_back(std::move(s));
  }
  return true;
}

// The submodules of the work tree above (or at) `dir` that git looks into
// (status, add -A) with a git of its own, which reads that submodule's
// configuration: those .gitmodules names and every gitlink of the index
// (a .gitmodules taken out of the work tree is still read from the index).
// Nested ones too, within bounds; a budget run out or a listing git could
// not give leaves `out` incomplete.
// Where the submodule at `sub` keeps its data, as its .git names it (a
// "gitdir:" file, a link, or the folder itself); empty when it cannot tell.
fs::path submodule_data(const fs::path& sub) {
  std::error_code ec;
  const fs::path dot = sub / ".git";
  if (fs::is_regular_file(fs::symlink_status(dot, ec))) {
    std::string line;
    try {
      line = files::read_regular(dot, 64 * 1024);
    } catch (const std::exception&) {
      return {};
    }
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.starts_with("gitdir:")) return {};
    std::string_view named = std::string_view(line).substr(7);
    while (!named.empty() && named.front() == ' ') named.remove_prefix(1);
    fs::path target{std::string(named)};
    if (target.is_relative()) target = sub / target;
    const fs::path real = fs::weakly_canonical(target, ec);
    return ec ? target.lexically_normal() : real;
  }
  const fs::path real = fs::weakly_canonical(dot, ec);
  return ec ? fs::path() : real;
}

bool within(const std::vector<fs::path>& roots, const fs::path& p) {
  if (p.empty()) return false;
  for (const fs::path& root : roots)
    if (!root.empty() && (same_folder(root, p) || resolves_below(root, p))) return true;
  return false;
}

void read_submodules(const fs::path& dir, const fs::path& prefix, const process::Environment& env, int depth,
                     std::size_t& budget, RunSettings& out, const Within& places,
                     std::vector<fs::path>* visited = nullptr) {
  std::error_code ec;
  fs::path top = fs::absolute(dir, ec);
  if (ec) return;
  for (int up = 0; up < 64 && !fs::exists(top / ".gitmodules", ec) && !fs::exists(top / ".git", ec); ++up) {
    if (top == top.parent_path()) return;
    top = top.parent_path();
  }
  std::set<fs::path> paths;
  if (fs::exists(top / ".gitmodules", ec)) {
    const auto listed =
        config_query(top, env, {"--file", (top / ".gitmodules").string(), "--get-regexp", "^submodule\\..*\\.path$"});
    if (!listed) out.complete = false;
    const std::string text = listed.value_or("");
    // "name LF value NUL" each
    for (const auto entry : nul_fields(text)) {
      const auto lf = entry.find('\n');
      if (lf != std::string_view::npos) paths.emplace(std::string(entry.substr(lf + 1)));
    }
  }
  if (fs::exists(top / ".git", ec)) {
    // "mode SP object SP stage TAB path NUL" each; gitlinks are 160000
    const auto index = query(top, env, {"ls-files", "-s", "-z", "--full-name"}, 64 * 1024 * 1024, false);
    // a .git that is no repository has no index: nothing to find there;
    // a repository whose index could not be listed is unknown
    if (!index && query(top, env, {"rev-parse", "--git-dir"}, 64 * 1024, false)) out.complete = false;
    const std::string text = index.value_or("");
    for (const auto entry : nul_fields(text)) {
      if (!entry.starts_with("160000 ")) continue;
      const auto tab = entry.find('\t');
      if (tab != std::string_view::npos) paths.emplace(std::string(entry.substr(tab + 1)));
    }
  }
  // a submodule's own git finds its own repository, never the one pinned
  // for the folder asked about
  process::Environment own = env;
  for (const char* name : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) own.unset(name);
  for (const fs::path& rel : paths) {
    if (rel.empty() || rel.is_absolute() || std::find(rel.begin(), rel.end(), "..") != rel.end()) continue;
    // only a submodule git would look into costs a query
    if (!fs::exists(top / rel / ".git", ec)) continue;
    if (budget == 0) {
      out.complete = false;
      return;
    }
    --budget;
    const fs::path sub = top / rel;
    if (visited != nullptr) visited->push_back(sub);
    // a .git leading elsewhere reads another repository's settings: named,
    // and read only for a road that may follow it
    if (!places.roots.empty()) {
      const fs::path data = submodule_data(sub);
      if (!within(places.roots, data)) {
        out.submodules_out.push_back({prefix / rel, data.empty() ? sub / ".git" : data});
        if (!places.follow_out) continue;
      }
    }
    if (!read_settings(sub, own, prefix / rel, out.settings)) out.complete = false;
    if (depth < 4) read_submodules(sub, prefix / rel, own, depth + 1, budget, out, places, visited);
  }
}

// Where each setting git in `dir` reads came from, and the files its
// settings name to be read (core.excludesFile, core.attributesFile): the
// user's (their files, what those include) go to `c.user_files`, the
// project's own to `c.project_files`; false when git could not tell.
bool read_origins(const fs::path& dir, const process::Environment& env, Configured& c) {
  const auto listing = config_query(dir, env, {"--show-scope", "--show-origin", "--list"});
  if (!listing) return false;
  const std::string home = env.get("HOME").value_or("");
  const std::string xdg = env.get("XDG_CONFIG_HOME").value_or(home.empty() ? "" : home + "/.config");
  auto file_of = [&](std::string_view named) {
    fs::path p{std::string(named)};
    if (named.starts_with("~/") && !home.empty()) p = fs::path(home) / std::string(named.substr(2));
    if (p.is_relative()) p = dir / p;
    return p;
  };
  bool excludes = false, attributes = false;
  // "scope NUL origin NUL key LF value NUL" each ("key NUL" for a key alone)
  const auto fields = nul_fields(*listing);
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
    const std::string_view scope = fields[i], origin = fields[i + 1], entry = fields[i + 2];
    auto& files = own_scope(scope) ? c.project_files : c.user_files;
    if (origin.starts_with("file:")) files.push_back(file_of(origin.substr(5)));
    // the system's attributes lie beside the system's settings
    if (scope == "system" && origin.starts_with("file:"))
      c.attributes_files.push_back(file_of(origin.substr(5)).parent_path() / "gitattributes");
    const auto lf = entry.find('\n');
    if (entry.substr(0, lf) == "attr.tree") c.attributes_elsewhere = true;
    if (lf == std::string_view::npos) continue;
    const std::string_view key = entry.substr(0, lf), value = entry.substr(lf + 1);
    const bool excluding = key == "core.excludesfile", attributing = key == "core.attributesfile";
    // git reads a relative one from the top of the work tree, not from `dir`
    if (attributing && !value.empty())
      c.attributes_files.push_back(fs::path(std::string(value)).is_relative() && !value.starts_with("~/")
                                       ? fs::path(std::string(value))
                                       : file_of(value));
    if ((!excluding && !attributing && key != "init.templatedir") || value.empty()) continue;
    excludes = excludes || excluding;
    attributes = attributes || attributing;
    files.push_back(file_of(value));
  }
  // the files git reads unasked: the user's own settings (an empty one too)
  // and the excludes and attributes in their default places
  if (auto g = env.get("GIT_CONFIG_GLOBAL")) {
    c.user_files.emplace_back(*g);
  } else {
    if (!home.empty()) c.user_files.push_back(fs::path(home) / ".gitconfig");
    if (!xdg.empty()) c.user_files.push_back(fs::path(xdg) / "git" / "config");
  }
  if (!xdg.empty() && !excludes) c.user_files.push_back(fs::path(xdg) / "git" / "ignore");
  if (!xdg.empty() && !attributes) c.user_files.push_back(fs::path(xdg) / "git" / "attributes");
  if (!xdg.empty() && !attributes) c.attributes_files.push_back(fs::path(xdg) / "git" / "attributes");
  for (auto* files : {&c.user_files, &c.project_files, &c.attributes_files}) {
    std::sort(files->begin(), files->end());
    files->erase(std::unique(files->begin(), files->end()), files->end());
  }
  return true;
}

// Whose each filter driver's programs are: for every program key
// ("clean", "smudge", "process"), the scope of the value git uses, the
// last it reads. A key the user's files give is the user's, whatever other
// keys of the driver the project sets ("required", another program key).
Configured configured_of(const RunSettings& settings) {
  Configured c;
  c.read = settings.complete;
  // driver -> key -> (the setting git uses)
  std::map<std::string, std::map<std::string, const RunSetting*>> programs;
  for (const RunSetting& s : settings.settings) {
    const std::string_view name = s.key;
    const auto run = run_of(s);
    if (!run) continue;
    const std::string_view var = name.substr(name.rfind('.') + 1);
    // every driver named is turned off, whether it names a program or not
    if (run->use == SettingUse::filter) {
      c.filters.insert(run->driver);
      if (s.submodule.empty()) programs[run->driver][std::string(var)] = &s;
    } else if (run->use == SettingUse::merge_driver) {
      c.merges.insert(run->driver);
    } else if (!s.submodule.empty()) {
      continue;  // a submodule's hooks and signing do not take part in the repository's runs
    } else if (name == "core.hookspath") {
      c.hooks_path = s;
    } else if (name == "commit.gpgsign") {
      c.commit_sign = s;
    } else if (name == "tag.gpgsign") {
      c.tag_sign = s;
    } else if (name.starts_with("gpg.") && s.value) {
      c.signing[s.key] = *s.value;
    }
  }
  for (const auto& [driver, keys] : programs)
    for (const auto& [var, s] : keys)
      if (!own_scope(s->scope) && s->value && !s->value->empty()) c.user_filters[driver][var] = {s->key, *s->value};
  c.settings = settings;
  return c;
}

void turn_off_drivers(const std::set<std::string>& filters, const std::set<std::string>& merges,
                      std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& f : filters) {
    // an empty command is no command; a required filter that ran nothing
    // would fail the run
    for (const char* var : {"clean", "smudge", "process"}) out.emplace_back("filter." + f + "." + var, "");
    out.emplace_back("filter." + f + ".required", "false");
  }
  // an empty driver would take "ours" as a clean merge: false leaves the
  // file as a conflict for the user
  for (const auto& m : merges) out.emplace_back("merge." + m + ".driver", "false");
}

// The variables of the environment that change what git reads.
std::string settings_key(const fs::path& dir, const process::Environment& env, const Within& places) {
  std::error_code ec;
  std::string key = fs::absolute(dir, ec).string();
  key.push_back('\0');
  key.push_back(places.follow_out ? 'f' : 'n');
  for (const fs::path& root : places.roots) {
    key.push_back('\0');
    key += root.string();
  }
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM",
                           "GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE", "GIT_CEILING_DIRECTORIES",
                           "GIT_DISCOVERY_ACROSS_FILESYSTEM", "PATH"}) {
    key += '\0';
    key += env.get(name).value_or("\x01");
  }
  return key;
}

// A stamp of what settings_stamps names: a file as it is, a folder (a .git
// folder) by which folder it is, not when git last wrote into it.
FileStamp entry_stamp(const fs::path& p) {
  FileStamp st = stamp_of(p);
  std::error_code ec;
  if (st.ino != 0 && fs::is_directory(p, ec)) st.mtime_ns = st.size = -1;
  return st;
}

bool unchanged(const Stamps& stamps) {
  return std::all_of(stamps.begin(), stamps.end(), [](const auto& s) { return entry_stamp(s.first) == s.second; });
}

// The files the settings of `dir` came from, for the stamps that tell when
// they must be read again: the repository's config, worktree config, HEAD
// (onbranch includes) and index (its submodules), .gitmodules, the user's
// and the system's files, every file git named as an origin or to be read,
// and each submodule's .git and config.
Stamps settings_stamps(const fs::path& dir, const process::Environment& env, const Configured& c,
                       const std::vector<fs::path>& submodules) {
  std::vector<fs::path> files;
  for (const char* var : {"GIT_DIR", "GIT_COMMON_DIR"})
    if (auto d = env.get(var))
      for (const char* name : {"config", "config.worktree", "HEAD", "index", "commondir", "gitdir"})
        files.push_back(fs::path(*d) / name);
  if (!c.top.empty()) {
    files.push_back(c.top / ".gitmodules");
    files.push_back(c.top / ".git");
  }
  files.push_back(dir / ".git");
  files.emplace_back(env.get("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
  files.insert(files.end(), c.user_files.begin(), c.user_files.end());
  files.insert(files.end(), c.project_files.begin(), c.project_files.end());
  for (const fs::path& sub : submodules) {
    files.push_back(sub / ".git");
    files.push_back(sub / ".git" / "config");
    const std::string line = [&] {
      std::ifstream in(sub / ".git", std::ios::binary);
      std::string l;
      std::getline(in, l);
      return l;
    }();
    if (line.starts_with("gitdir: ")) {
      fs::path g{line.substr(8)};
      if (g.is_relative()) g = sub / g;
      files.push_back(g / "config");
    }
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  Stamps out;
  for (auto& f : files) {
    const FileStamp s = entry_stamp(f);
    out.emplace_back(std::move(f), s);
  }
  return out;
}

std::uint32_t big_endian(const std::string& b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

// What an index file read as git writes it (versions 2 to 4) with object
// names of `hash` bytes holds of what the runner asks, in order; none when
// it does not read so whole, or its entries lie in a shared index.
std::optional<IndexFacts> facts_with(const std::string& b, std::size_t hash) {
  if (b.size() < 12 + hash || b.compare(0, 4, "DIRC") != 0) return std::nullopt;
  const std::uint32_t version = big_endian(b, 4), count = big_endian(b, 8);
  if (version < 2 || version > 4) return std::nullopt;
  const std::size_t end = b.size() - hash;  // the trailing checksum
  IndexFacts facts;
  std::string path;
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t fixed = 40 + hash + 2;
    if (at + fixed > end) return std::nullopt;
    const std::uint32_t mode = big_endian(b, at + 24);
    const unsigned flags =
        (static_cast<unsigned char>(b[at + 40 + hash]) << 8) | static_cast<unsigned char>(b[at + 40 + hash + 1]);
    std::size_t name = at + fixed;
    if (flags & 0x4000) {
      if (version < 3) return std::nullopt;
      name += 2;
    }
    const std::size_t length = flags & 0xFFF;
    if (version == 4) {
      // how much of the previous path to drop, then the rest
      std::size_t drop = 0;
      for (int k = 0;; ++k) {
        if (name >= end || k > 8) return std::nullopt;
        const auto c = static_cast<unsigned char>(b[name++]);
        drop = (drop << 7) | (c & 0x7F);
        if (!(c & 0x80)) break;
        ++drop;
      }
      const std::size_t nul = b.find('\0', name);
      if (nul == std::string::npos || nul >= end || drop > path.size()) return std::nullopt;
      path.resize(path.size() - drop);
      path.append(b, name, nul - name);
      at = nul + 1;
    } else {
      const std::size_t nul = b.find('\0', name);
      if (nul == std::string::npos || nul >= end) return std::nullopt;
      path.assign(b, name, nul - name);
      // padded with NULs to a multiple of eight
      const std::size_t next = at + ((nul - at + 8) & ~std::size_t{7});
      if (next > end) return std::nullopt;
      for (std::size_t k = nul; k < next; ++k)
        if (b[k] != '\0') return std::nullopt;
      at = next;
    }
    if (length < 0xFFF && path.size() != length) return std::nullopt;
    if (mode == 0160000) facts.gitlinks.push_back(path);
    // a folder of a sparse index stands for the files beneath it
    if ((mode & 0170000) == 0040000) facts.folders = true;
    if (path == ".gitattributes" || path.ends_with("/.gitattributes")) facts.attributes.push_back(path);
  }
  // the extensions: a "link" one keeps the entries in a shared index
  while (at < end) {
    if (at + 8 > end) return std::nullopt;
    const std::uint32_t size = big_endian(b, at + 4);
    if (b.compare(at, 4, "link") == 0) return std::nullopt;
    if (size > end - at - 8) return std::nullopt;
    at += 8 + size;
  }
  return facts;
}

// What the index file `index` holds; none when it cannot be read whole as
// an index (the caller then asks git). It is opened beneath its folder, the
// git dir judged for the repository: an index planted there since as a link
// out is never read (git's own runs are held apart from what it leads to).
std::optional<IndexFacts> read_index_facts(const fs::path& index) {
  std::string bytes;
  try {
    bytes = files::ProjectRoot(index.parent_path()).read(index.filename().string(), 64 * 1024 * 1024);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (auto facts = facts_with(bytes, 20)) return facts;
  return facts_with(bytes, 32);
}

std::optional<std::vector<std::string>> index_gitlinks(const fs::path& index) {
  auto facts = index_facts(index);
  if (!facts) return std::nullopt;
  return facts->gitlinks;
}

// The index file git reads with `env` (none outside a pinned repository).
fs::path index_file(const process::Environment& env) {
  if (auto i = env.get("GIT_INDEX_FILE")) return fs::path(*i);
  if (auto d = env.get("GIT_DIR")) return fs::path(*d) / "index";
  return {};
}

}  // namespace

std::shared_ptr<const IndexFacts> index_facts(const fs::path& index) {
  struct Kept {
    FileStamp stamp;
    std::shared_ptr<const IndexFacts> facts;
  };
  static std::mutex mutex;
  static std::map<fs::path, Kept> kept;
  const FileStamp now = stamp_of(index);
  if (now.ino == 0) return nullptr;
  {
    std::lock_guard lock(mutex);
    if (auto it = kept.find(index); it != kept.end() && it->second.stamp == now) return it->second.facts;
  }
  // stamped before it is read: a change while it is read is seen next time
  auto read = read_index_facts(index);
  std::shared_ptr<const IndexFacts> facts = read ? std::make_shared<const IndexFacts>(std::move(*read)) : nullptr;
  std::lock_guard lock(mutex);
  if (kept.size() > 64) kept.clear();
  kept[index] = Kept{now, facts};
  return facts;
}

std::vector<fs::path> user_files(const process::Environment& env) {
  process::Environment own = env;
  for (const char* name : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE"}) own.unset(name);
  own.set("GIT_CEILING_DIRECTORIES", "/");
  Configured c;
  (void)read_origins("/", own, c);
  return c.user_files;
}

// Kept only where the kernel holds git to its own programs: a file that
// adds a setting without being one that is stamped (an include of an empty
// file filled later) can then make no program run, only leave a driver on
// that cannot start.
std::shared_ptr<const Configured> settings_of(const fs::path& dir, const process::Environment& env,
                                              const Within& places) {
  struct Kept {
    Stamps stamps;
    std::shared_ptr<const Configured> configured;
    // the index's gitlinks when it was read (none: not read so)
    std::optional<std::vector<std::string>> gitlinks;
  };
  static std::mutex mutex;
  static std::map<std::string, Kept> kept;
  const bool keep = process::exec_restriction_available() && neutralising();
  const std::string key = keep ? settings_key(dir, env, places) : std::string();
  const fs::path index = keep ? index_file(env) : fs::path();
  if (keep) {
    std::lock_guard lock(mutex);
    if (auto it = kept.find(key); it != kept.end()) {
      Kept& k = it->second;
      if (unchanged(k.stamps)) return k.configured;
      // the user's own git rewrites the index all day: only a change of its
      // gitlinks (the submodules read) asks for the settings again
      bool only_index = k.gitlinks.has_value() && !index.empty();
      for (const auto& [file, stamp] : k.stamps)
        only_index = only_index && (file == index || entry_stamp(file) == stamp);
      const FileStamp now = entry_stamp(index);
      if (only_index && index_gitlinks(index) == k.gitlinks) {
        for (auto& [file, stamp] : k.stamps)
          if (file == index) stamp = now;
        return k.configured;
      }
    }
  }
  // stamped, then read, before the settings: a change after either is seen
  // at the next run
  const FileStamp index_stamp = index.empty() ? FileStamp{} : entry_stamp(index);
  const std::optional<std::vector<std::string>> gitlinks = index.empty() ? std::nullopt : index_gitlinks(index);
  RunSettings settings;
  settings.complete = read_settings(dir, env, {}, settings.settings);
  std::size_t budget = 256;
  std::vector<fs::path> submodules;
  read_submodules(dir, {}, env, 0, budget, settings, places, &submodules);
  settings.submodules = submodules;
  auto c = std::make_shared<Configured>(configured_of(settings));
  if (!read_origins(dir, env, *c)) c->read = false;
  if (auto top = query(dir, env, {"rev-parse", "--show-toplevel"}, 64 * 1024, false)) {
    while (!top->empty() && (top->back() == '\n' || top->back() == '\r')) top->pop_back();
    c->top = *top;
  }
  if (keep && c->read) {
    Kept fresh{settings_stamps(dir, env, *c, submodules), c, gitlinks};
    for (auto& [file, stamp] : fresh.stamps)
      if (file == index) stamp = index_stamp;
    std::lock_guard lock(mutex);
    if (kept.size() > 256) kept.clear();
    kept[key] = std::move(fresh);
  }
  return c;
}

std::vector<std::pair<std::string, std::string>> overrides_of(const Configured& c,
                                                              const std::set<std::string>& more_filters) {
  // no hook, no driver and no signing, whoever set them (a change that
  // needs one of the user's is refused before it runs)
  std::vector<std::pair<std::string, std::string>> out{{"core.fsmonitor", "false"},
                                                       {"core.hooksPath", "/dev/null"},
                                                       {"commit.gpgSign", "false"},
                                                       {"tag.gpgSign", "false"}};
  std::set<std::string> filters = c.filters;
  filters.insert(more_filters.begin(), more_filters.end());
  turn_off_drivers(filters, c.merges, out);
  out.insert(out.end(), {{"push.gpgSign", "false"},
                         {"log.showSignature", "false"},
                         {"merge.verifySignatures", "false"},
                         {"pull.verifySignatures", "false"},
                         {"protocol.allow", "never"},
                         {"submodule.recurse", "false"},
                         // a submodule's status runs with its own
                         // configuration's filters (the command line's
                         // --ignore-submodules=all holds past .gitmodules)
                         {"diff.ignoreSubmodules", "all"},
                         {"status.submoduleSummary", "false"},
                         {"gc.auto", "0"},
                         {"maintenance.auto", "false"}});
  return out;
}

}  // namespace detail
}  // namespace corvanta::git_runner
