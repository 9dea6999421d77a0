#include "corvanta/git_runner/git_runner.h"

#include <chrono>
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

// The filter and merge drivers the configuration `dir` reads defines, all
// scopes, includes followed: what the repository's attributes can name.
void add_driver_overrides(const fs::path& dir, const process::Environment& env,
                          std::vector<std::pair<std::string, std::string>>& out) {
  process::Command cmd{"git", {"config", "-z", "--name-only", "--get-regexp", "^(filter|merge)\\."}};
  cmd.cwd = dir;
  cmd.env = env;
  cmd.env.set("GIT_TERMINAL_PROMPT", "0");
  cmd.time_limit = std::chrono::seconds(20);
  cmd.capture_limit = 4 * 1024 * 1024;
  process::Result r;
  try {
    r = process::run(cmd);
  } catch (const process::Error&) {
    return;  // no git: nothing runs at all
  }
  std::set<std::string> filters, merges;
  std::string_view rest = r.out;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view name = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view var = name.substr(dot + 1);
    if (name.starts_with("filter.") && dot > 7 && (var == "clean" || var == "smudge" || var == "process"))
      filters.emplace(name.substr(7, dot - 7));
    else if (name.starts_with("merge.") && dot > 6 && var == "driver")
      merges.emplace(name.substr(6, dot - 6));
  }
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

std::vector<std::pair<std::string, std::string>> git_overrides(const fs::path& dir, GitUse use,
                                                               const process::Environment& env) {
  std::vector<std::pair<std::string, std::string>> out{{"core.fsmonitor", "false"}};
  if (use == GitUse::clone) {
    out.emplace_back("protocol.ext.allow", "never");
    return out;
  }
  if (use == GitUse::trusted_change) return out;
  out.insert(out.end(), {{"core.hooksPath", "/dev/null"},
                         {"commit.gpgSign", "false"},
                         {"tag.gpgSign", "false"},
                         {"push.gpgSign", "false"},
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
  if (!dir.empty()) add_driver_overrides(dir, env, out);
  return out;
}

process::Command git_command(const fs::path& dir, std::vector<std::string> args, GitUse use, process::Environment env) {
  // a credential prompt fails instead of waiting for a terminal; no pager
  // (git starts one only on a terminal, which its output never is here)
  env.set("GIT_TERMINAL_PROMPT", "0");
  env.set("GIT_PAGER", "cat");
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
