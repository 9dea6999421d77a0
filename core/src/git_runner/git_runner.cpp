#include "corvanta/git_runner/git_runner.h"

#include <elf.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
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

// What every read may execute: every git on the run's PATH (the first is
// the one started; one that hands over to another leads to it) with its
// loader or interpreter, git's exec path, and false (the merge driver every
// read and untrusted change sets, which answers a conflict and does nothing).
std::vector<fs::path> git_programs(const process::Environment& env) {
  std::vector<fs::path> out;
  const std::string path = env.get("PATH").value_or(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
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
  process::Command cmd{"git", std::move(args)};
  cmd.cwd = dir;
  cmd.env = env;
  cmd.env.set("GIT_TERMINAL_PROMPT", "0");
  cmd.env.set("GIT_ALLOW_PROTOCOL", "");
  cmd.env.set("GIT_CONFIG_COUNT", "1");
  cmd.env.set("GIT_CONFIG_KEY_0", "core.fsmonitor");
  cmd.env.set("GIT_CONFIG_VALUE_0", "false");
  cmd.exec_only = git_programs(env);
  cmd.time_limit = std::chrono::seconds(20);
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
                     std::size_t& budget, RunSettings& out) {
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
    if (!read_settings(sub, env, prefix / rel, out.settings)) out.complete = false;
    if (depth < 4) read_submodules(sub, prefix / rel, env, depth + 1, budget, out);
  }
}

// What the settings `dir` reads name of the programs this runner turns off,
// and from where: the repository's own settings ("local", "worktree", and
// what they include; every one of a submodule's, whose configuration came
// with the project as well) or the user's ("global", "system", "command").
struct Configured {
  bool read = false;  // false: git could not tell (nothing is taken as the user's)
  std::set<std::string> filters, own_filters;
  std::set<std::string> merges, own_merges;
  bool own_hooks_path = false, user_hooks_path = false;
  bool own_signing = false;
  // what the user's own settings name that an untrusted change may run:
  // their filters' commands, their hooks folder, their signing program
  std::vector<std::string> user_commands;
  std::vector<fs::path> user_folders;
  bool user_signing = false;
  std::optional<std::string> user_signing_program, signing_format;
};

Configured configured(const fs::path& dir, const process::Environment& env) {
  const RunSettings settings = run_settings(dir, env);
  Configured c;
  c.read = settings.complete;
  for (const RunSetting& s : settings.settings) {
    const bool in_submodule = !s.submodule.empty();
    const bool own = in_submodule || own_scope(s.scope);
    const std::string_view name = s.key;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view var = name.substr(dot + 1);
    if (name.starts_with("filter.") && dot > 7 && (var == "clean" || var == "smudge" || var == "process")) {
      c.filters.emplace(name.substr(7, dot - 7));
      if (own) c.own_filters.emplace(name.substr(7, dot - 7));
      if (!own && s.value && !s.value->empty()) c.user_commands.push_back(*s.value);
    } else if (name.starts_with("merge.") && dot > 6 && var == "driver") {
      c.merges.emplace(name.substr(6, dot - 6));
      if (own) c.own_merges.emplace(name.substr(6, dot - 6));
    } else if (in_submodule) {
      continue;  // a submodule's hooks and signing do not take part here
    } else if (name == "core.hookspath") {
      (own ? c.own_hooks_path : c.user_hooks_path) = true;
      if (!own && s.value && !s.value->empty()) c.user_folders.emplace_back(*s.value);
    } else if (own && (name.starts_with("gpg.") || name == "commit.gpgsign" || name == "tag.gpgsign")) {
      c.own_signing = true;
    } else if (!own && (name == "commit.gpgsign" || name == "tag.gpgsign")) {
      c.user_signing = !s.value || (*s.value != "false" && *s.value != "no" && *s.value != "off" && *s.value != "0");
    } else if (!own && name == "gpg.format" && s.value) {
      c.signing_format = *s.value;
    } else if (!own && name == "gpg.program" && s.value) {
      c.user_signing_program = *s.value;
    } else if (!own && name.starts_with("gpg.") && var == "program" && s.value) {
      c.user_commands.push_back(*s.value);
    }
  }
  return c;
}

// The first word of a command git would start, and the shell when it
// needs one (git runs a command with any of these letters through "sh -c").
void add_command(std::string_view command, const process::Environment& env, std::vector<fs::path>& out) {
  const bool shell = command.find_first_of("|&;<>()$`\\\"' \t\n*?[#~=%") != std::string_view::npos;
  while (!command.empty() && (command.front() == ' ' || command.front() == '\t')) command.remove_prefix(1);
  const std::string_view first = command.substr(0, command.find_first_of(" \t\n;|&"));
  add_program(found_program(first, env), out);
  if (shell) add_program(found_program("sh", env), out);
}

// What an untrusted change may execute: git's own programs and those the
// user's own settings name.
std::vector<fs::path> change_programs(const Configured& c, const fs::path& project, const process::Environment& env) {
  std::vector<fs::path> out = git_programs(env);
  const std::size_t own = out.size();
  for (const auto& command : c.user_commands) add_command(command, env, out);
  for (const auto& folder : c.user_folders) {
    std::error_code ec;
    fs::path f = folder;
    if (folder.string().starts_with("~/")) f = fs::path(env.get("HOME").value_or("")) / folder.string().substr(2);
    out.push_back(fs::weakly_canonical(f, ec));
    // the hooks are scripts: their interpreters too
    for (fs::directory_iterator it(f, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) add_program(it->path(), out);
  }
  if (c.user_signing || c.user_signing_program) {
    const std::string format = c.signing_format.value_or("openpgp");
    const std::string fallback = format == "ssh" ? "ssh-keygen" : format == "x509" ? "gpgsm" : "gpg";
    add_command(c.user_signing_program.value_or(fallback), env, out);
  }
  // The user's programs start programs of their own (gpg its agent, a
  // hook script its tools): with any, the folders of the user's PATH too.
  // Never a folder of the project's: its hooks and scripts stay out.
  if (out.size() > own) {
    const std::string path = env.get("PATH").value_or("/usr/bin:/bin");
    for (std::string_view rest = path; !rest.empty();) {
      const auto colon = rest.find(':');
      std::error_code ec;
      const fs::path folder = fs::canonical(fs::path(std::string(rest.substr(0, colon))), ec);
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      if (ec || !folder.is_absolute()) continue;
      if (!project.empty()) {
        const fs::path root = fs::weakly_canonical(project, ec);
        const auto [f, r] = std::mismatch(folder.begin(), folder.end(), root.begin(), root.end());
        if (r == root.end() || f == folder.end()) continue;  // the project, below it or above it
      }
      out.push_back(folder);
    }
  }
  return out;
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

std::vector<std::pair<std::string, std::string>> overrides_of(const Configured& c, GitUse use) {
  std::vector<std::pair<std::string, std::string>> out{{"core.fsmonitor", "false"}};
  if (use == GitUse::clone) {
    out.emplace_back("protocol.ext.allow", "never");
    return out;
  }
  if (use == GitUse::trusted_change) return out;
  if (use == GitUse::read) {
    // whatever the driver is called and whoever set it
    out.insert(out.end(), {{"core.hooksPath", "/dev/null"}, {"commit.gpgSign", "false"}, {"tag.gpgSign", "false"}});
    turn_off_drivers(c.filters, c.merges, out);
  } else {
    // a change the user asked for in a project not trusted: off, what the
    // repository's own settings name (its hooks folder, unless the user's
    // own core.hooksPath replaces it; its drivers; signing it asks for);
    // the user's own filters (git-lfs) and signing stay
    if (!c.read || c.own_hooks_path || !c.user_hooks_path) out.emplace_back("core.hooksPath", "/dev/null");
    if (!c.read || c.own_signing) out.insert(out.end(), {{"commit.gpgSign", "false"}, {"tag.gpgSign", "false"}});
    turn_off_drivers(c.read ? c.own_filters : c.filters, c.read ? c.own_merges : c.merges, out);
  }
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

}  // namespace

namespace testing {
void set_settings_neutralising(bool on) { neutralising.store(on); }
}  // namespace testing

bool exec_restricted() { return process::exec_restriction_available(); }

std::vector<std::pair<std::string, std::string>> git_overrides(const fs::path& dir, GitUse use,
                                                               const process::Environment& env) {
  const bool reads_settings = use == GitUse::read || use == GitUse::change;
  return overrides_of(reads_settings && !dir.empty() ? configured(dir, env) : Configured{}, use);
}

process::Command git_command(const fs::path& dir, std::vector<std::string> args, GitUse use, process::Environment env) {
  const bool neutralise = neutralising.load();
  // a credential prompt fails instead of waiting for a terminal; no pager
  // (git starts one only on a terminal, which its output never is here)
  env.set("GIT_TERMINAL_PROMPT", "0");
  env.set("GIT_PAGER", "cat");
  if ((use == GitUse::read || use == GitUse::change) && neutralise) {
    // an editor git would open is the repository's core.editor: none opens
    // (every message is given; ":" is git's own word for no editor, which
    // starts nothing), and one asked for keeps the text as it is
    env.set("GIT_EDITOR", ":");
    env.set("GIT_SEQUENCE_EDITOR", ":");
    env.set("GIT_MERGE_AUTOEDIT", "no");
  }
  // no fetch, lazy fetch of a partial clone, or push reaches any transport:
  // the empty list overrides every protocol.*.allow the repository sets
  if (use != GitUse::clone && neutralise) env.set("GIT_ALLOW_PROTOCOL", "");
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
  const bool reads_settings = use == GitUse::read || use == GitUse::change;
  const Configured c = reads_settings && !dir.empty() ? configured(dir, env) : Configured{};
  // settings not read whole may name anything: only a child that can
  // execute nothing but git's own programs may run then
  if (reads_settings && !dir.empty() && !c.read && !process::exec_restriction_available())
    throw process::Error(fmt::format(
        "the git settings of {} could not be read whole, and this system cannot hold git to its own programs: "
        "trust the project to run git there",
        dir.string()));
  const auto entries = neutralise ? overrides_of(c, use) : std::vector<std::pair<std::string, std::string>>{};
  env.set("GIT_CONFIG_COUNT", std::to_string(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    env.set("GIT_CONFIG_KEY_" + std::to_string(i), entries[i].first);
    env.set("GIT_CONFIG_VALUE_" + std::to_string(i), entries[i].second);
  }
  // what the child may execute: a read, git's own programs; an untrusted
  // change, those and what the user's own settings name (none when the
  // settings were not read whole)
  process::Command cmd{"git", neutralise ? guarded_args(std::move(args)) : std::move(args)};
  if (use == GitUse::read) cmd.exec_only = git_programs(env);
  if (use == GitUse::change) cmd.exec_only = c.read ? change_programs(c, dir, env) : git_programs(env);
  // the repository a check resolved for this folder, not what .git says by now
  if (use != GitUse::clone) pin_place(dir, env);
  cmd.cwd = dir;
  cmd.env = std::move(env);
  return cmd;
}

namespace detail {
std::vector<fs::path> own_programs(const process::Environment& env) { return git_programs(env); }
}  // namespace detail

}  // namespace corvanta::git_runner
