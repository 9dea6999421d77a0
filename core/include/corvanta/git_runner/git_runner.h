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
// submodule recursion and no look into a submodule (--ignore-submodules=all
// after status and diff), no transport at all (GIT_ALLOW_PROTOCOL empty,
// which beats every protocol.*.allow: a partial clone's lazy fetch would
// start the configured ssh or ext:: command), no editor (GIT_EDITOR=":":
// every message is given), no automatic gc; and the child may execute only
// git's own programs (and, for a change, the user's): see exec_restricted. trusted_change runs the repository's hooks,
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

#include "corvanta/git_runner/repository_place.h"
#include "corvanta/process/command.h"

namespace corvanta::git_runner {

enum class GitUse { read, change, trusted_change, clone };

// The command, cwd `dir` (none when empty), GIT_TERMINAL_PROMPT=0 and
// GIT_PAGER=cat, started from `env`; the arguments as given, with the diff
// flags above after the subcommand.
process::Command git_command(const std::filesystem::path& dir, std::vector<std::string> args, GitUse use,
                             process::Environment env = process::Environment::inherited());

// A setting that names a program git runs, turns one on or opens a
// transport: core.hooksPath, core.sshCommand, core.askPass, core.pager,
// core.editor, core.fsmonitor, a filter, merge, diff or tool driver,
// signing (gpg.*, commit.gpgSign, tag.gpgSign), credential helpers,
// promisor remotes, protocol.*.allow and the others the runner lists.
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
  // false: git could not tell for some repository, a listing was cut at its
  // bound or the submodules ran past theirs (what it told is here)
  bool complete = false;
  std::vector<RunSetting> settings;
};

// Those settings as git in `dir` reads them (every scope, includes
// followed), then those of the submodules .gitmodules names there (a git of
// their own looks into each), nested ones too, within bounds. Reading runs
// nothing: fsmonitor is off. What `git_command` turns off and what the
// trust question names are both read here.
RunSettings run_settings(const std::filesystem::path& dir,
                         const process::Environment& env = process::Environment::inherited());

// Whether the children git_command makes are held, where the kernel
// offers it (Landlock), to what they may execute: a read to git's own
// programs (git, its exec path, its loader), an untrusted change to those
// and what the user's own settings name (their filters, hooks folder and
// signing program). Where it is not offered they run as without, and a
// read or change whose settings could not be read whole is refused
// (process::Error) rather than run.
bool exec_restricted();

namespace testing {
// Off: no configuration entry, guarded argument or environment setting of
// the runner's, only the execute restriction (the tests show it stops the
// planted filters, transports and submodule programs by itself; the loader,
// which every read may execute, could still map a file named to it, so the
// settings stay the first wall). On by default.
void set_settings_neutralising(bool on);
}  // namespace testing

// The configuration entries `git_command` sets for a run in `dir`, in
// order (what the tests and the trust check read).
std::vector<std::pair<std::string, std::string>> git_overrides(const std::filesystem::path& dir, GitUse use,
                                                               const process::Environment& env);

}  // namespace corvanta::git_runner
