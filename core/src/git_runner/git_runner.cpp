#include "corvanta/git_runner/git_runner.h"

#include <chrono>
#include <optional>
#include <set>
#include <string_view>

namespace corvanta::git_runner {
namespace fs = std::filesystem;

namespace {

// Where the subcommand stands: after the global options, "-C <dir>" and
// "-c <entry>" taking the next argument along.
std::size_t subcommand_at(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with('-')) i += (args[i] == "-C" || args[i] == "-c") ? 2 : 1;
  return i;
}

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
  }
  return out;
}

bool own_scope(std::string_view scope) { return scope == "local" || scope == "worktree"; }

// One query of the configuration git reads in `dir`; none when git could
// not tell. Reading the configuration runs nothing; fsmonitor is off first
// here as in every git this runner starts.
std::optional<std::string> config_query(const fs::path& dir, const process::Environment& env,
                                        std::vector<std::string> args) {
  args.insert(args.begin(), {"config", "-z"});
  process::Command cmd{"git", std::move(args)};
  cmd.cwd = dir;
  cmd.env = env;
  cmd.env.set("GIT_TERMINAL_PROMPT", "0");
  cmd.env.set("GIT_CONFIG_COUNT", "1");
  cmd.env.set("GIT_CONFIG_KEY_0", "core.fsmonitor");
  cmd.env.set("GIT_CONFIG_VALUE_0", "false");
  cmd.time_limit = std::chrono::seconds(20);
  cmd.capture_limit = 4 * 1024 * 1024;
  try {
    auto r = process::run(cmd);
    // 1: no such setting at all
    if (r.timed_out || !(r.status.success() || r.status.code == 1)) return std::nullopt;
    return std::move(r.out);
  } catch (const process::Error&) {
    return std::nullopt;
  }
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

// The settings of RunSetting that git in `dir` reads, added to `out`;
// false when git could not tell.
bool read_settings(const fs::path& dir, const process::Environment& env, const fs::path& submodule,
                   std::vector<RunSetting>& out) {
  const auto listing =
      config_query(dir, env,
                   {"--show-scope", "--get-regexp",
                    "^(filter|merge|gpg)\\.|^(core\\.hookspath|core\\.sshcommand|commit\\.gpgsign|tag\\.gpgsign)$"});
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

// The submodules .gitmodules names in the work tree above (or at) `dir`:
// git looks into each (status, add -A) with a git of its own, which reads
// that submodule's configuration; nested ones too, within bounds.
void read_submodules(const fs::path& dir, const fs::path& prefix, const process::Environment& env, int depth,
                     std::size_t& budget, RunSettings& out) {
  std::error_code ec;
  fs::path top = fs::absolute(dir, ec);
  if (ec) return;
  for (int up = 0; up < 64 && !fs::exists(top / ".gitmodules", ec); ++up) {
    if (fs::exists(top / ".git", ec) || top == top.parent_path()) return;  // the top of this work tree
    top = top.parent_path();
  }
  if (!fs::exists(top / ".gitmodules", ec)) return;
  const auto paths =
      config_query(top, env, {"--file", (top / ".gitmodules").string(), "--get-regexp", "^submodule\\..*\\.path$"});
  if (!paths) return;
  // "name LF value NUL" each
  for (const auto entry : nul_fields(*paths)) {
    const auto lf = entry.find('\n');
    if (lf == std::string_view::npos) continue;
    const fs::path rel{std::string(entry.substr(lf + 1))};
    const fs::path sub = top / rel;
    if (budget == 0) return;
    --budget;
    if (!fs::exists(sub / ".git", ec)) continue;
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
    } else if (name.starts_with("merge.") && dot > 6 && var == "driver") {
      c.merges.emplace(name.substr(6, dot - 6));
      if (own) c.own_merges.emplace(name.substr(6, dot - 6));
    } else if (in_submodule) {
      continue;  // a submodule's hooks and signing do not take part here
    } else if (name == "core.hookspath") {
      (own ? c.own_hooks_path : c.user_hooks_path) = true;
    } else if (own && (name.starts_with("gpg.") || name == "commit.gpgsign" || name == "tag.gpgsign")) {
      c.own_signing = true;
    }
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

std::vector<std::pair<std::string, std::string>> git_overrides(const fs::path& dir, GitUse use,
                                                               const process::Environment& env) {
  std::vector<std::pair<std::string, std::string>> out{{"core.fsmonitor", "false"}};
  if (use == GitUse::clone) {
    out.emplace_back("protocol.ext.allow", "never");
    return out;
  }
  if (use == GitUse::trusted_change) return out;
  const Configured c = dir.empty() ? Configured{} : configured(dir, env);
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
                         // configuration's filters, which are not read here
                         {"diff.ignoreSubmodules", "all"},
                         {"status.submoduleSummary", "false"},
                         {"gc.auto", "0"},
                         {"maintenance.auto", "false"}});
  return out;
}

process::Command git_command(const fs::path& dir, std::vector<std::string> args, GitUse use, process::Environment env) {
  // a credential prompt fails instead of waiting for a terminal; no pager
  // (git starts one only on a terminal, which its output never is here)
  env.set("GIT_TERMINAL_PROMPT", "0");
  env.set("GIT_PAGER", "cat");
  if (use == GitUse::read || use == GitUse::change) {
    // an editor git would open is the repository's core.editor: none opens
    // (every message is given), and one asked for keeps the text as it is
    env.set("GIT_EDITOR", "true");
    env.set("GIT_SEQUENCE_EDITOR", "true");
    env.set("GIT_MERGE_AUTOEDIT", "no");
  }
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
  const auto entries = git_overrides(dir, use, env);
  env.set("GIT_CONFIG_COUNT", std::to_string(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    env.set("GIT_CONFIG_KEY_" + std::to_string(i), entries[i].first);
    env.set("GIT_CONFIG_VALUE_" + std::to_string(i), entries[i].second);
  }
  process::Command cmd{"git", guarded_args(std::move(args))};
  cmd.cwd = dir;
  cmd.env = std::move(env);
  return cmd;
}

}  // namespace corvanta::git_runner
