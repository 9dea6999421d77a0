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

// The configuration entries `git_command` sets for a run in `dir`, in
// order (what the tests and the trust check read).
std::vector<std::pair<std::string, std::string>> git_overrides(const std::filesystem::path& dir, GitUse use,
                                                               const process::Environment& env);

}  // namespace corvanta::git_runner
