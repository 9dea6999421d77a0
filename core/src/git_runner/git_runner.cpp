#include "corvanta/git_runner/git_runner.h"

#include <elf.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "git_runner/own_programs.h"

namespace corvanta::git_runner {
namespace fs = std::filesystem;

namespace {

std::atomic<bool> neutralising{true};

// The interpreter (loader) an ELF program names; empty for none.
fs::path elf_interpreter(const fs::path& program) {
  std::ifstream in(program, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) ||
      std::string_view(reinterpret_cast<char*>(eh.e_ident), 4) != ELFMAG || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum > 256)
    return {};
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    in.seekg(static_cast<std::streamoff>(eh.e_phoff + i * sizeof ph));
    if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return {};
    if (ph.p_type != PT_INTERP || ph.p_filesz == 0 || ph.p_filesz > 4096) continue;
    std::string path(ph.p_filesz, '\0');
    in.seekg(static_cast<std::streamoff>(ph.p_offset));
    if (!in.read(path.data(), static_cast<std::streamsize>(path.size()))) return {};
    path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
    return path;
  }
  return {};
}

// A program as exec finds it: a path as given, a name on PATH; the real
// file (Landlock looks at what is executed, not at the link).
fs::path found_program(std::string_view name, const process::Environment& env) {
  std::error_code ec;
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) return fs::canonical(fs::path(name), ec);
  const std::string path = env.get("PATH").value_or(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string_view rest = path; !rest.empty();) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate, ec))
      return fs::canonical(candidate, ec);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return {};
}

// A program and what executing it executes too: its loader, or the
// interpreter a "#!" line names.
void add_program(const fs::path& program, std::vector<fs::path>& out) {
  if (program.empty()) return;
  out.push_back(program);
  if (fs::path loader = elf_interpreter(program); !loader.empty()) {
    std::error_code ec;
    out.push_back(fs::canonical(loader, ec));
    return;
  }
  std::ifstream in(program, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("#!")) return;
  std::string_view rest = std::string_view(line).substr(2);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  const std::string_view interpreter = rest.substr(0, rest.find_first_of(" \t\r"));
  if (interpreter.empty() || interpreter.front() != '/') return;
  const fs::path found = found_program(interpreter, process::Environment::clean());
  if (found.empty()) return;
  out.push_back(found);
  if (fs::path loader = elf_interpreter(found); !loader.empty()) {
    std::error_code ec;
    out.push_back(fs::canonical(loader, ec));
  }
  // "#!/usr/bin/env sh": env runs the program it is given
  if (found.filename() == "env") {
    std::string_view named = rest.substr(interpreter.size());
    while (!named.empty() && named.front() == ' ') named.remove_prefix(1);
    named = named.substr(0, named.find_first_of(" \t\r"));
    if (!named.empty() && named.front() != '-')
      add_program(found_program(named, process::Environment::inherited()), out);
  }
}

// git's exec path (where the git-* programs it starts live), found once:
// where Debian and git's own build put it, else git's answer.
const fs::path& git_exec_path() {
  static const fs::path path = [] {
    std::error_code ec;
    for (const char* known : {"/usr/lib/git-core", "/usr/libexec/git-core", "/usr/local/libexec/git-core"})
      if (fs::is_regular_file(fs::path(known) / "git", ec)) return fs::canonical(fs::path(known), ec);
    process::Command cmd{"git", {"--exec-path"}};
    cmd.env = process::Environment::inherited();
    cmd.env.set("GIT_CONFIG_COUNT", "1");
    cmd.env.set("GIT_CONFIG_KEY_0", "core.fsmonitor");
    cmd.env.set("GIT_CONFIG_VALUE_0", "false");
    cmd.capture_limit = 4096;
    cmd.time_limit = std::chrono::seconds(20);
    try {
      auto r = process::run(cmd);
      std::string out = r.out;
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
      if (r.status.success() && !out.empty()) return fs::canonical(fs::path(out), ec);
    } catch (const process::Error&) {
    }
    return fs::path();
  }();
  return path;
}

// What every untrusted run may execute: every git on the run's PATH (the
// first is the one started; one that hands over to another leads to it)
// with its loader or interpreter, git's exec path, and false (the merge
// driver every untrusted run sets, which answers a conflict and does
// nothing).
std::vector<fs::path> find_git_programs(const std::string& path, const process::Environment& env) {
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  for (std::string_view rest = path; !rest.empty();) {
    const auto colon = rest.find(':');
    const std::string folder(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (folder.empty()) continue;
    std::error_code ec;
    const fs::path candidate = fs::path(folder) / "git";
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    const fs::path real = fs::canonical(candidate, ec);
    if (!ec && seen.insert(real).second) add_program(real, out);
  }
  if (!git_exec_path().empty()) out.push_back(git_exec_path());
  add_program(found_program("false", env), out);
  return out;
}

// What a file was when it was read: a change to it (or its replacement by
// a rename, as git writes its files) makes a different stamp.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_ns = -1;
  off_t size = -1;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stamp_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          st.st_size};
}

using Stamps = std::vector<std::pair<fs::path, FileStamp>>;

bool still_same(const Stamps& stamps) {
  return std::all_of(stamps.begin(), stamps.end(), [](const auto& s) { return stamp_of(s.first) == s.second; });
}

// git_programs for a PATH, kept while the PATH's folders (a git added or
// removed changes its folder) and the gits found are as they were.
std::vector<fs::path> git_programs(const process::Environment& env) {
  const std::string path = env.get("PATH").value_or(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  struct Kept {
    Stamps stamps;
    std::vector<fs::path> programs;
  };
  static std::mutex mutex;
  static std::map<std::string, Kept> kept;
  {
    std::lock_guard lock(mutex);
    if (auto it = kept.find(path); it != kept.end() && still_same(it->second.stamps)) return it->second.programs;
  }
  Kept fresh;
  for (std::string_view rest = path; !rest.empty();) {
    const auto colon = rest.find(':');
    const fs::path folder{std::string(rest.substr(0, colon))};
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (!folder.empty()) fresh.stamps.emplace_back(folder, stamp_of(folder));
  }
  fresh.programs = find_git_programs(path, env);
  for (const auto& p : fresh.programs) fresh.stamps.emplace_back(p, stamp_of(p));
  std::lock_guard lock(mutex);
  if (kept.size() > 64) kept.clear();
  kept[path] = fresh;
  return fresh.programs;
}

// Where the subcommand stands: after the global options, "-C <dir>" and
// "-c <entry>" taking the next argument along.
std::size_t subcommand_at(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with('-')) i += (args[i] == "-C" || args[i] == "-c") ? 2 : 1;
  return i;
}

// "--ignore-submodules=all" after diff and status, and
// "--no-ext-diff --no-textconv" after diff, log and show (an external diff
// or textconv answers with a program's output, or none), and after log and
// show no signature check (log.showSignature runs gpg.program on every
// signed commit listed).
std::vector<std::string> guarded_args(std::vector<std::string> args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 3);
  const std::size_t at = subcommand_at(args);
  const std::string command = at < args.size() ? args[at] : std::string();
  for (std::size_t i = 0; i < args.size(); ++i) {
    out.push_back(std::move(args[i]));
    if (i != at) continue;
    if (command == "diff" || command == "log" || command == "show") {
      out.emplace_back("--no-ext-diff");
      out.emplace_back("--no-textconv");
    }
    if (command == "log" || command == "show") out.emplace_back("--no-show-signature");
    // a submodule's status is a git of its own with that submodule's
    // settings; on the command line this beats a .gitmodules "ignore = none"
    if (command == "diff" || command == "status") out.emplace_back("--ignore-submodules=all");
  }
  return out;
}

bool own_scope(std::string_view scope) { return scope == "local" || scope == "worktree"; }

// One query of the configuration git reads in `dir`; none when git could
// not tell. Reading the configuration runs nothing; fsmonitor is off first
// here as in every git this runner starts.
// A listing cut at its bound is as unknown as one git could not give.
std::optional<std::string> query(const fs::path& dir, const process::Environment& env, std::vector<std::string> args,
                                 std::size_t limit, bool none_is_empty) {
  process::Command cmd = detail::looking_git(dir, env, std::move(args));
  cmd.capture_limit = limit;
  try {
    auto r = process::run(cmd);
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

std::vector<std::string_view> nul_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\0');
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return fields;
}

// Every setting that names a program git may start, or turns one on, or
// opens a transport (whose helpers, ssh and proxies are programs); what
// each is and how it is closed is in docs/projects-and-git.md.
constexpr const char* kRunSettingsPattern =
    "^(filter|merge|gpg|mergetool|difftool|credential|sendemail|browser|man|guitool|pager|protocol|instaweb)\\."
    "|^(diff|remote)\\..*\\.(textconv|command|uploadpack|receivepack|vcs|promisor|proxy)$"
    "|^(core\\.(hookspath|sshcommand|askpass|pager|editor|fsmonitor|alternaterefscommand|gitproxy)"
    "|sequence\\.editor|diff\\.external|commit\\.gpgsign|tag\\.gpgsign|push\\.gpgsign|log\\.showsignature"
    "|extensions\\.partialclone|uploadpack\\.packobjectshook|ssh\\.variant|interactive\\.difffilter|web\\.browser"
    "|submodule\\..*\\.update)$";

// The settings of RunSetting that git in `dir` reads, added to `out`;
// false when git could not tell.
bool read_settings(const fs::path& dir, const process::Environment& env, const fs::path& submodule,
                   std::vector<RunSetting>& out) {
  const auto listing = config_query(dir, env, {"--show-scope", "--get-regexp", kRunSettingsPattern});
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
void read_submodules(const fs::path& dir, const fs::path& prefix, const process::Environment& env, int depth,
                     std::size_t& budget, RunSettings& out, std::vector<fs::path>* visited = nullptr) {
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
    if (!read_settings(sub, env, prefix / rel, out.settings)) out.complete = false;
    if (depth < 4) read_submodules(sub, prefix / rel, env, depth + 1, budget, out, visited);
  }
}

// What the settings `dir` reads name of the programs this runner turns off,
// and whose they are: the project's own files ("local", "worktree" and what
// they include, in the repository or in one of its submodules) or the
// user's ("global", "system", "command"). A submodule's listing holds the
// user's settings as well: those stay the user's.
struct Configured {
  bool read = false;  // false: git could not tell (nothing is known of whose)
  // every filter and merge driver named, whoever set it and wherever
  std::set<std::string> filters, merges;
  // the drivers the project's own files define (in the repository itself)
  std::set<std::string> own_filters;
  // the user's own filter drivers: "clean", "smudge", "process" to the key
  // and value git would run (empty: none set)
  std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> user_filters;
  // the last core.hooksPath, commit.gpgSign and tag.gpgSign git reads,
  // and the signing format and programs
  std::optional<RunSetting> hooks_path, commit_sign, tag_sign;
  std::map<std::string, std::string> signing;  // "gpg.format", "gpg.program", "gpg.ssh.program", ...
  // the work tree's top (empty outside one)
  fs::path top;
};

bool reads_true(const std::optional<std::string>& value) {
  if (!value) return true;  // a key alone reads as true
  std::string v = *value;
  for (char& ch : v) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return !(v.empty() || v == "false" || v == "no" || v == "off" || v == "0");
}

Configured configured_of(const RunSettings& settings) {
  Configured c;
  c.read = settings.complete;
  for (const RunSetting& s : settings.settings) {
    const bool own = own_scope(s.scope);
    const std::string_view name = s.key;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view var = name.substr(dot + 1);
    if (name.starts_with("filter.") && dot > 7) {
      const std::string driver(name.substr(7, dot - 7));
      if (var == "clean" || var == "smudge" || var == "process") c.filters.insert(driver);
      if (!s.submodule.empty()) continue;
      if (own) {
        c.own_filters.insert(driver);
      } else if (var == "clean" || var == "smudge" || var == "process") {
        c.user_filters[driver][std::string(var)] = {s.key, s.value.value_or("")};
      }
    } else if (name.starts_with("merge.") && dot > 6 && var == "driver") {
      c.merges.emplace(name.substr(6, dot - 6));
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
  // a driver the project defines itself is the project's, whatever the user's
  // settings add to it
  for (const auto& f : c.own_filters) c.user_filters.erase(f);
  for (auto it = c.user_filters.begin(); it != c.user_filters.end();) {
    std::erase_if(it->second, [](const auto& v) { return v.second.second.empty(); });
    it = it->second.empty() ? c.user_filters.erase(it) : std::next(it);
  }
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

}  // namespace

RunSettings run_settings(const fs::path& dir, const process::Environment& env) {
  RunSettings out;
  out.complete = read_settings(dir, env, {}, out.settings);
  std::size_t budget = 256;
  read_submodules(dir, {}, env, 0, budget, out);
  return out;
}

namespace {

// The variables of the environment that change what git reads.
std::string settings_key(const fs::path& dir, const process::Environment& env) {
  std::error_code ec;
  std::string key = fs::absolute(dir, ec).string();
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM",
                           "GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE", "GIT_CEILING_DIRECTORIES",
                           "GIT_DISCOVERY_ACROSS_FILESYSTEM", "PATH"}) {
    key += '\0';
    key += env.get(name).value_or("\x01");
  }
  return key;
}

// The files the settings of `dir` came from, for the stamps that tell when
// they must be read again: the repository's config, worktree config, HEAD
// (onbranch includes) and index (its submodules), .gitmodules, the user's
// and the system's files, every file git named as an origin, and each
// submodule's .git and config.
Stamps settings_stamps(const fs::path& dir, const process::Environment& env, const Configured& c,
                       const std::vector<fs::path>& submodules) {
  std::vector<fs::path> files;
  if (auto places =
          query(dir, env, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"}, 64 * 1024, false)) {
    std::string_view rest = *places;
    for (int i = 0; i < 2 && !rest.empty(); ++i) {
      const auto lf = rest.find('\n');
      const fs::path d{std::string(rest.substr(0, lf))};
      rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
      for (const char* name : {"config", "config.worktree", "HEAD", "index", "commondir", "gitdir"})
        files.push_back(d / name);
    }
  }
  if (!c.top.empty()) {
    files.push_back(c.top / ".gitmodules");
    files.push_back(c.top / ".git");
  }
  files.push_back(dir / ".git");
  const std::string home = env.get("HOME").value_or("");
  if (auto g = env.get("GIT_CONFIG_GLOBAL")) files.emplace_back(*g);
  if (!home.empty()) files.push_back(fs::path(home) / ".gitconfig");
  const std::string xdg = env.get("XDG_CONFIG_HOME").value_or(home.empty() ? "" : home + "/.config");
  if (!xdg.empty()) files.push_back(fs::path(xdg) / "git" / "config");
  files.emplace_back(env.get("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
  if (auto origins = config_query(dir, env, {"--show-origin", "--list", "--name-only"})) {
    // "origin NUL key NUL" each
    const auto fields = nul_fields(*origins);
    for (std::size_t i = 0; i < fields.size(); i += 2)
      if (fields[i].starts_with("file:")) files.push_back(dir / fs::path(std::string(fields[i].substr(5))));
  }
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
    const FileStamp s = stamp_of(f);
    out.emplace_back(std::move(f), s);
  }
  return out;
}

// The settings of `dir`, read again only when a file they came from has
// changed. Kept only where the kernel holds git to its own programs: a file
// that adds a setting without being one that is stamped (an include of an
// empty file filled later) can then make no program run, only leave a
// driver on that cannot start.
std::shared_ptr<const Configured> settings_of(const fs::path& dir, const process::Environment& env) {
  struct Kept {
    Stamps stamps;
    std::shared_ptr<const Configured> configured;
  };
  static std::mutex mutex;
  static std::map<std::string, Kept> kept;
  const bool keep = process::exec_restriction_available() && neutralising.load();
  const std::string key = keep ? settings_key(dir, env) : std::string();
  if (keep) {
    std::lock_guard lock(mutex);
    if (auto it = kept.find(key); it != kept.end() && still_same(it->second.stamps)) return it->second.configured;
  }
  RunSettings settings;
  settings.complete = read_settings(dir, env, {}, settings.settings);
  std::size_t budget = 256;
  std::vector<fs::path> submodules;
  read_submodules(dir, {}, env, 0, budget, settings, &submodules);
  auto c = std::make_shared<Configured>(configured_of(settings));
  if (auto top = query(dir, env, {"rev-parse", "--show-toplevel"}, 64 * 1024, false)) {
    while (!top->empty() && (top->back() == '\n' || top->back() == '\r')) top->pop_back();
    c->top = *top;
  }
  if (keep && c->read) {
    Kept fresh{settings_stamps(dir, env, *c, submodules), c};
    std::lock_guard lock(mutex);
    if (kept.size() > 256) kept.clear();
    kept[key] = std::move(fresh);
  }
  return c;
}

std::vector<std::pair<std::string, std::string>> overrides_of(const Configured& c, GitUse use,
                                                              const std::set<std::string>& more_filters = {}) {
  std::vector<std::pair<std::string, std::string>> out{{"core.fsmonitor", "false"}};
  if (use == GitUse::clone) {
    out.emplace_back("protocol.ext.allow", "never");
    return out;
  }
  // a read, or a change in a project not trusted: no hook, no driver and no
  // signing, whoever set them (a change that needs one of the user's is
  // refused before it runs: see change_refusal)
  out.insert(out.end(), {{"core.hooksPath", "/dev/null"}, {"commit.gpgSign", "false"}, {"tag.gpgSign", "false"}});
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

// What a change would have git do that may need one of the user's own
// programs: the listings of the paths it writes (or stages), whether their
// content goes through a filter's smudge (written out) or clean (staged),
// the hooks it runs and whether it makes a commit or tag that is signed.
struct ChangeNeeds {
  std::vector<std::vector<std::string>> listings;
  bool smudge = false;
  bool cached_attributes = false;
  std::vector<std::string> hooks;
  bool commit = false, tag = false;
};

ChangeNeeds needs_of(const std::vector<std::string>& args) {
  ChangeNeeds n;
  const std::size_t at = subcommand_at(args);
  if (at >= args.size()) return n;
  const std::string& command = args[at];
  std::vector<std::string> options, positional, paths;
  bool dashes = false;
  // the options that take the next argument along
  const std::set<std::string> with_value = {"-b",     "-B",     "--orphan", "-m",        "-F",
                                            "-c",     "-C",     "--reason", "-X",        "--author",
                                            "--date", "--file", "--fixup",  "--message", "--reuse-message"};
  for (std::size_t i = at + 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (dashes) {
      paths.push_back(a);
    } else if (a == "--") {
      dashes = true;
    } else if (a.starts_with('-')) {
      options.push_back(a);
      if (with_value.contains(a) && i + 1 < args.size()) options.push_back(args[++i]);
    } else {
      positional.push_back(a);
    }
  }
  auto has = [&](std::initializer_list<const char*> names) {
    return std::any_of(options.begin(), options.end(), [&](const std::string& o) {
      return std::any_of(names.begin(), names.end(), [&](const char* n) { return o == n; });
    });
  };
  auto with_paths = [](std::vector<std::string> head, const std::vector<std::string>& paths) {
    head.emplace_back("--");
    head.insert(head.end(), paths.begin(), paths.end());
    return head;
  };
  if (command == "add") {
    if (!dashes) paths = positional;
    n.listings.push_back(with_paths({"diff-files", "--name-only", "-z"}, paths));
    n.listings.push_back(with_paths({"ls-files", "-z", "--full-name", "--others", "--exclude-standard"}, paths));
  } else if (command == "commit") {
    n.commit = !has({"--no-gpg-sign"});
    if (!has({"-n", "--no-verify"})) n.hooks = {"pre-commit", "commit-msg"};
    n.hooks.insert(n.hooks.end(), {"prepare-commit-msg", "post-commit"});
    if (has({"--amend"})) n.hooks.emplace_back("post-rewrite");
    if (has({"-a", "--all"})) n.listings.push_back({"diff-files", "--name-only", "-z"});
  } else if (command == "checkout" || command == "switch" || command == "restore") {
    if (command != "restore") n.hooks = {"post-checkout"};
    n.smudge = true;
    if (dashes || command == "restore") {
      if (command == "restore" && !dashes) paths = positional;
      if (command != "restore" && !positional.empty())
        n.listings.push_back(with_paths({"diff-index", "--name-only", "-z", positional.front()}, paths));
      else
        n.listings.push_back(with_paths({"diff-files", "--name-only", "-z"}, paths));
    } else if (!positional.empty()) {
      n.listings.push_back({"diff-index", "--name-only", "-z", positional.front()});
    }
  } else if (command == "reset") {
    if (has({"--hard", "--merge", "--keep"})) {
      n.smudge = true;
      n.listings.push_back(with_paths(
          {"diff-index", "--name-only", "-z", positional.empty() ? std::string("HEAD") : positional.front()}, paths));
    }
  } else if (command == "merge") {
    n.smudge = true;
    if (has({"--abort", "--quit"})) {
      n.listings.push_back({"diff-index", "--name-only", "-z", "HEAD"});
    } else {
      const std::string branch = !paths.empty() ? paths.back() : !positional.empty() ? positional.back() : "";
      if (!branch.empty()) n.listings.push_back({"diff", "--name-only", "-z", "HEAD..." + branch});
      if (!has({"--squash", "--ff-only", "--no-commit"})) n.commit = true;
      if (!has({"-n", "--no-verify"})) n.hooks = {"pre-merge-commit", "commit-msg"};
      n.hooks.insert(n.hooks.end(), {"prepare-commit-msg", "post-merge"});
    }
  } else if (command == "worktree" && !positional.empty() && positional.front() == "add") {
    if (!has({"--no-checkout"})) {
      n.hooks = {"post-checkout"};
      n.smudge = true;
      n.cached_attributes = true;
      // "add [options] <path> [<commit-ish>]"
      std::vector<std::string> rest(positional.begin() + 1, positional.end());
      rest.insert(rest.end(), paths.begin(), paths.end());
      n.listings.push_back(
          {"ls-tree", "-r", "--name-only", "--full-tree", "-z", rest.size() > 1 ? rest[1] : std::string("HEAD")});
    }
  } else if (command == "tag") {
    n.tag = has({"-a", "--annotate", "-m", "-F", "-s", "--sign"});
  }
  return n;
}

std::string refusal_words(std::string_view program, std::string_view setting) {
  return fmt::format(
      "This change needs {} ({} in your git settings), which an untrusted project may not run: trust this project to "
      "let it run.",
      program, setting);
}

// A setting as git's documentation spells it.
std::string spelled(std::string key) {
  for (const auto& [low, shown] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"core.hookspath", "core.hooksPath"}, {"commit.gpgsign", "commit.gpgSign"}, {"tag.gpgsign", "tag.gpgSign"}})
    if (key == low) return std::string(shown);
  return key;
}

// The first word of a command as git would run it.
std::string first_word(std::string_view command) {
  while (!command.empty() && (command.front() == ' ' || command.front() == '\t')) command.remove_prefix(1);
  return std::string(command.substr(0, command.find_first_of(" \t\n")));
}

process::Command make_command(const fs::path& dir, std::vector<std::string> args, GitUse use, process::Environment env,
                              bool neutralise);

// A read of the runner's own, always with the settings neutralised.
std::optional<std::string> read_out(const fs::path& dir, std::vector<std::string> args, const process::Environment& env,
                                    std::optional<std::string> input = {}) {
  process::Command cmd = make_command(dir, std::move(args), GitUse::read, env, true);
  cmd.time_limit = std::chrono::seconds(60);
  cmd.capture_limit = 256 * 1024 * 1024;
  cmd.input = std::move(input);
  try {
    auto r = process::run(cmd);
    if (!r.status.success() || r.timed_out || r.out_bytes > r.out.size()) return std::nullopt;
    return std::move(r.out);
  } catch (const process::Error&) {
    return std::nullopt;
  }
}

// Why an untrusted change may not run: one of the user's own programs it
// would need (a hook of the user's hooks folder, the user's commit signing,
// the user's filter for a path it writes or stages), none when it needs
// none. The filter drivers its paths name go to `named` (turned off by name
// too: a worktree's settings may define one the repository's do not).
std::optional<ChangeNeedsTrust> change_refusal(const fs::path& dir, const std::vector<std::string>& args,
                                               const Configured& c, const process::Environment& env,
                                               std::set<std::string>& named) {
  const ChangeNeeds needs = needs_of(args);
  if (c.hooks_path && !own_scope(c.hooks_path->scope) && c.hooks_path->value && !c.hooks_path->value->empty()) {
    std::string folder = *c.hooks_path->value;
    if (folder.starts_with("~/")) folder = env.get("HOME").value_or("") + folder.substr(1);
    // a relative hooks folder lies in each project: the project's own
    if (fs::path(folder).is_absolute()) {
      for (const auto& hook : needs.hooks) {
        const fs::path file = fs::path(folder) / hook;
        std::error_code ec;
        if (fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0)
          return ChangeNeedsTrust(file.string(), "core.hooksPath");
      }
    }
  }
  const auto& sign = needs.commit ? c.commit_sign : needs.tag ? c.tag_sign : std::nullopt;
  if ((needs.commit || needs.tag) && sign && !own_scope(sign->scope) && reads_true(sign->value)) {
    auto setting = [&](const std::string& k) {
      auto it = c.signing.find(k);
      return it == c.signing.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
    };
    const std::string format = setting("gpg.format").value_or("openpgp");
    std::optional<std::string> program = setting("gpg." + format + ".program");
    if (!program && format == "openpgp") program = setting("gpg.program");
    if (!program) program = format == "ssh" ? "ssh-keygen" : format == "x509" ? "gpgsm" : "gpg";
    return ChangeNeedsTrust(first_word(*program), spelled(sign->key));
  }
  if (needs.listings.empty() || (c.user_filters.empty() && !needs.cached_attributes) || c.top.empty())
    return std::nullopt;
  std::string paths;
  for (const auto& listing : needs.listings) {
    std::vector<std::string> args_of = listing;
    auto out = read_out(dir, args_of, env);
    // no commit yet: every file of the index is written or staged
    if (!out && listing.front() == "diff-index") out = read_out(dir, {"ls-files", "-z", "--full-name"}, env);
    if (out) paths += *out;
  }
  if (paths.empty()) return std::nullopt;
  std::vector<std::string> attr{"-C", c.top.string(), "check-attr", "-z", "--stdin"};
  if (needs.cached_attributes) attr.emplace_back("--cached");
  attr.emplace_back("filter");
  const auto answer = read_out(dir, std::move(attr), env, paths);
  if (!answer) return std::nullopt;
  // "path NUL filter NUL value NUL" each
  const auto fields = nul_fields(*answer);
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
    const std::string driver(fields[i + 2]);
    if (driver == "unspecified" || driver == "unset" || driver == "set") continue;
    named.insert(driver);
    const auto user = c.user_filters.find(driver);
    if (user == c.user_filters.end()) continue;
    // git runs the long-running process when there is one, else clean or smudge
    for (const char* var : {"process", needs.smudge ? "smudge" : "clean"}) {
      const auto it = user->second.find(var);
      if (it != user->second.end()) return ChangeNeedsTrust(first_word(it->second.second), it->second.first);
    }
  }
  return std::nullopt;
}

}  // namespace

ChangeNeedsTrust::ChangeNeedsTrust(std::string program, std::string setting)
    : process::Error(refusal_words(program, setting)), program_(std::move(program)), setting_(std::move(setting)) {}

namespace testing {
void set_settings_neutralising(bool on) { neutralising.store(on); }
}  // namespace testing

bool exec_restricted() { return process::exec_restriction_available(); }

std::vector<std::pair<std::string, std::string>> git_overrides(const fs::path& dir, GitUse use,
                                                               const process::Environment& env) {
  if (use == GitUse::trusted_read || use == GitUse::trusted_change) return {};
  if (use == GitUse::clone || dir.empty()) return overrides_of(Configured{}, use);
  return overrides_of(*settings_of(dir, env), use);
}

process::Command git_command(const fs::path& dir, std::vector<std::string> args, GitUse use, process::Environment env) {
  return make_command(dir, std::move(args), use, std::move(env), neutralising.load());
}

namespace {

process::Command make_command(const fs::path& dir, std::vector<std::string> args, GitUse use, process::Environment env,
                              bool neutralise) {
  const bool trusted = use == GitUse::trusted_read || use == GitUse::trusted_change;
  const bool reads = use == GitUse::read || use == GitUse::trusted_read;
  // a credential prompt fails instead of waiting for a terminal; no pager
  // (git starts one only on a terminal, which its output never is here)
  env.set("GIT_TERMINAL_PROMPT", "0");
  env.set("GIT_PAGER", "cat");
  // a read takes no lock it may do without (status refreshing the index)
  if (reads) env.set("GIT_OPTIONAL_LOCKS", "0");
  if (use != GitUse::clone && (trusted || neutralise)) {
    // no editor opens: every message is given (":" is git's own word for no
    // editor, which starts nothing), and one asked for keeps the text
    env.set("GIT_EDITOR", ":");
    env.set("GIT_SEQUENCE_EDITOR", ":");
    env.set("GIT_MERGE_AUTOEDIT", "no");
  }
  // no fetch, lazy fetch of a partial clone, or push of an untrusted
  // project reaches any transport: the empty list overrides every
  // protocol.*.allow the repository sets
  if (!trusted && use != GitUse::clone && neutralise) env.set("GIT_ALLOW_PROTOCOL", "");
  if (use == GitUse::clone) {
    // never wait for a person: no password window, ssh in batch mode
    env.unset("GIT_ASKPASS");
    env.unset("SSH_ASKPASS");
    if (!env.get("GIT_SSH_COMMAND")) env.set("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
  }
  // the caller's own entries are replaced, never appended to
  env.unset("GIT_CONFIG_COUNT");
  for (std::size_t i = 0;; ++i) {
    const std::string key = "GIT_CONFIG_KEY_" + std::to_string(i);
    const std::string value = "GIT_CONFIG_VALUE_" + std::to_string(i);
    if (!env.get(key) && !env.get(value)) break;
    env.unset(key);
    env.unset(value);
  }
  // trusted: the user's git, as the user would run it there
  if (trusted) {
    process::Command cmd{"git", std::move(args)};
    cmd.cwd = dir;
    cmd.env = std::move(env);
    return cmd;
  }
  // the repository a check resolved for this folder, not what .git says by
  // now: the settings and the change's checks read it too
  if (use != GitUse::clone) pin_place(dir, env);
  const bool reads_settings = use != GitUse::clone && !dir.empty();
  const auto c = reads_settings ? settings_of(dir, env) : std::make_shared<const Configured>();
  // settings not read whole may name anything: only a child that can
  // execute nothing but git's own programs may run then
  if (reads_settings && !c->read && !process::exec_restriction_available())
    throw process::Error(fmt::format(
        "the git settings of {} could not be read whole, and this system cannot hold git to its own programs: "
        "trust the project to run git there",
        dir.string()));
  // a change the user's git would do with one of the user's own programs is
  // not done otherwise: refused before anything is written
  std::set<std::string> named;
  if (use == GitUse::change && reads_settings)
    if (auto refusal = change_refusal(dir, args, *c, env, named)) throw std::move(*refusal);
  const auto entries = neutralise ? overrides_of(*c, use, named) : std::vector<std::pair<std::string, std::string>>{};
  env.set("GIT_CONFIG_COUNT", std::to_string(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    env.set("GIT_CONFIG_KEY_" + std::to_string(i), entries[i].first);
    env.set("GIT_CONFIG_VALUE_" + std::to_string(i), entries[i].second);
  }
  process::Command cmd{"git", neutralise && use != GitUse::clone ? guarded_args(std::move(args)) : std::move(args)};
  // an untrusted run executes git's own programs and nothing else, whatever
  // any settings name
  if (use != GitUse::clone) cmd.exec_only = git_programs(env);
  cmd.cwd = dir;
  cmd.env = std::move(env);
  return cmd;
}

}  // namespace

namespace detail {

process::Command looking_git(const fs::path& dir, process::Environment env, std::vector<std::string> args) {
  process::Command cmd{"git", std::move(args)};
  cmd.cwd = dir;
  env.set("GIT_TERMINAL_PROMPT", "0");
  env.set("GIT_PAGER", "cat");
  env.set("GIT_ALLOW_PROTOCOL", "");
  env.set("GIT_CONFIG_COUNT", "1");
  env.set("GIT_CONFIG_KEY_0", "core.fsmonitor");
  env.set("GIT_CONFIG_VALUE_0", "false");
  cmd.exec_only = git_programs(env);
  cmd.env = std::move(env);
  cmd.time_limit = std::chrono::seconds(20);
  return cmd;
}
}  // namespace detail

}  // namespace corvanta::git_runner
