#pragma once
// The one way the daemon and the desktop start git. A project folder may
// come from anywhere (an archive carries its own .git settings, hooks and
// attributes), so what git would run on the repository's word is chosen
// here, by what the run is for:
//
//   auto cmd = git_runner::git_command(repo, {"diff", "--", path}, GitUse::read);
//   auto r = process::run(cmd);
//
// Every use: no fsmonitor, no pager, and after diff, log and show no
// external diff, no textconv and no signature check. read also turns off
// every hook (core.hooksPath=/dev/null), every filter driver the
// configuration names, whoever set it (clean, smudge and process emptied,
// required off: files are read as they are), every merge driver (it
// answers a conflict) and signing. change (a project the user has not
// trusted) turns off what the repository's own settings name: its hooks
// folder (unless the user's own core.hooksPath replaces it), the drivers
// its configuration defines, signing when it asks for it; the user's own
// filters (git-lfs) and signing stay. Both: no signature check, no
// submodule recursion, no transport (a partial clone's lazy fetch would
// start the configured ssh), no editor (GIT_EDITOR=true: every message is
// given), no automatic gc. trusted_change runs the repository's hooks,
// filters and signing as it configures them. clone fetches a URL into a
// new folder: no prompt, ssh in batch mode, the ext:: transport refused.
//
// The overrides go in GIT_CONFIG_COUNT/KEY/VALUE (a driver name may hold
// "=", which "-c" cannot carry) and reach the gits git itself starts.
// Finding the filter and merge drivers runs "git config" in the folder
// once per command.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvanta/process/command.h"

namespace corvanta::git_runner {

enum class GitUse { read, change, trusted_change, clone };

// The command, cwd `dir` (none when empty), GIT_TERMINAL_PROMPT=0 and
// GIT_PAGER=cat, started from `env`; the arguments as given, with the diff
// flags above after the subcommand.
process::Command git_command(const std::filesystem::path& dir, std::vector<std::string> args, GitUse use,
                             process::Environment env = process::Environment::inherited());

// A setting that names a program git runs, or turns one on:
// core.hooksPath, core.sshCommand, a filter driver (filter.<d>.*), a merge
// driver (merge.<d>.*), signing (gpg.*, commit.gpgSign, tag.gpgSign).
struct RunSetting {
  // where git read it: "local", "worktree", "global", "system" or
  // "command" (what a file includes has the scope of that file)
  std::string scope;
  std::string key;                   // as git lists it: section and variable in lower case
  std::optional<std::string> value;  // none: the key stands alone (git reads true)
  // the submodule whose own git reads it, relative to the top of the work
  // tree; empty for the repository of the folder asked about
  std::filesystem::path submodule;
};
struct RunSettings {
  bool complete = false;  // false: git could not tell for some repository (what it told is here)
  std::vector<RunSetting> settings;
};

// Those settings as git in `dir` reads them (every scope, includes
// followed), then those of the submodules .gitmodules names there (a git of
// their own looks into each), nested ones too, within bounds. Reading runs
// nothing: fsmonitor is off. What `git_command` turns off and what the
// trust question names are both read here.
RunSettings run_settings(const std::filesystem::path& dir,
                         const process::Environment& env = process::Environment::inherited());

// The configuration entries `git_command` sets for a run in `dir`, in
// order (what the tests and the trust check read).
std::vector<std::pair<std::string, std::string>> git_overrides(const std::filesystem::path& dir, GitUse use,
                                                               const process::Environment& env);

}  // namespace corvanta::git_runner
