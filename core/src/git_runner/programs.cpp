// git's own programs, the runner's looks and the one start of its
// commands.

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
#include <mutex>
#include <set>
#include <string_view>

#include "corvanta/log/log.h"
#include "git_runner/launch.h"
#include "git_runner/settings.h"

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
      auto r = detail::Launch::run(std::move(cmd));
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

}  // namespace

namespace detail {

FileStamp stamp_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          st.st_size};
}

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

std::vector<fs::path> program_files(std::string_view name, const process::Environment& env) {
  std::vector<fs::path> out;
  add_program(found_program(name, env), out);
  return out;
}

process::Result Launch::run(process::Command command, const std::stop_token& stop) {
  command.git_runner_made_ = true;
  return process::run(command, stop);
}

const std::vector<fs::path>& system_attributes() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> out{"/etc/gitattributes"};
    // <prefix>/libexec/git-core or <prefix>/lib/git-core
    const fs::path& exec = git_exec_path();
    if (!exec.empty() && exec.has_parent_path() && exec.parent_path().has_parent_path())
      out.push_back(exec.parent_path().parent_path() / "etc" / "gitattributes");
    return out;
  }();
  return files;
}

const process::FileHold& system_hold() {
  static const process::FileHold hold = [] {
    process::FileHold h;
    // git, its exec path, its libraries, its locales and the time zones,
    // /etc's passwd, gitconfig, resolver and certificates
    for (const char* place :
         {"/usr", "/lib", "/lib32", "/lib64", "/libx32", "/bin", "/sbin", "/etc", "/dev/urandom", "/dev/random"})
      if (auto held = process::HeldPlace::open(place)) h.reads.push_back(std::move(held));
    // where a git found on PATH lives elsewhere (/opt, a home folder)
    for (const fs::path& program : git_programs(process::Environment::inherited()))
      if (auto held = process::HeldPlace::open(program)) h.reads.push_back(std::move(held));
    if (auto null = process::HeldPlace::open("/dev/null")) h.changes.push_back(std::move(null));
    return h;
  }();
  return hold;
}

process::Command looking_git(const fs::path& dir, process::Environment env, std::vector<std::string> args) {
  process::Command cmd{"git", std::move(args)};
  cmd.cwd = dir;
  env.set("GIT_TERMINAL_PROMPT", "0");
  env.set("GIT_PAGER", "cat");
  env.set("GIT_ALLOW_PROTOCOL", "");
  env.set("GIT_OPTIONAL_LOCKS", "0");
  env.set("GIT_CONFIG_COUNT", "1");
  env.set("GIT_CONFIG_KEY_0", "core.fsmonitor");
  env.set("GIT_CONFIG_VALUE_0", "false");
  cmd.exec_only = git_programs(env);
  // it reads, wherever the repository says, and writes nothing anywhere
  process::FileHold hold;
  if (auto root = process::HeldPlace::open("/")) hold.reads.push_back(std::move(root));
  hold.changes = system_hold().changes;
  cmd.file_hold = std::move(hold);
  cmd.env = std::move(env);
  cmd.time_limit = std::chrono::seconds(20);
  return cmd;
}

}  // namespace detail
}  // namespace corvanta::git_runner
