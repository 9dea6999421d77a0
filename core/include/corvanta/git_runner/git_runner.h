#pragma once
// The one way the daemon and the desktop start git. A project folder may
// come from anywhere (an archive carries its own .git settings, hooks and
// attributes), so how git runs there is the project's trust:
//
//   auto cmd = git_runner::git_command(repo, {"diff", "--", path},
//                                      trusted ? GitUse::trusted_read : GitUse::read);
//   auto r = process::run(cmd);
//
// trusted_read and trusted_change are plain git, as the user would run it
// in that folder: the user's and the project's settings, hooks, filters
// (git-lfs), signing, fsmonitor and a partial clone's lazy fetch. Only what
// a run without a person at a terminal needs is set: no prompt, no pager,
// no editor (every message is given), and no optional locks for a read.
//
// read and change (a project the user has not trusted) run nothing but
// git's own programs (git, its exec path, its loader), held there by the
// kernel where it offers it (exec_restricted): never the user's PATH or a
// shell, whatever any settings name. As the first wall the settings are
// neutralised as well: no hook (core.hooksPath=/dev/null), every filter
// and merge driver emptied by name (files are read as they are), no
// signing and no signature check, no fsmonitor, no external diff or
// textconv, no submodule recursion or look into a submodule, no transport
// (GIT_ALLOW_PROTOCOL empty), no automatic gc. A change that the user's git
// would do with one of the user's own programs (a filter of theirs for a
// path it stages or writes, their commit signing, a hook of their hooks
// folder) is refused before it runs (ChangeNeedsTrust), never done
// otherwise. clone fetches a URL into a new folder: no prompt, ssh in batch
// mode, the ext:: transport refused.
//
// The overrides go in GIT_CONFIG_COUNT/KEY/VALUE (a driver name may hold
// "=", which "-c" cannot carry) and reach the gits git itself starts. The
// settings an untrusted run reads are kept until a file they came from
// changes.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvanta/git_runner/repository_place.h"
#include "corvanta/process/command.h"

namespace corvanta::git_runner {

enum class GitUse { read, trusted_read, change, trusted_change, clone };

// An untrusted change that would need one of the user's own programs: its
// words name the program and the setting and say that trusting the project
// lets it run ("This change needs git-lfs (filter.lfs.process in your git
// settings), which an untrusted project may not run: trust this project to
// let it run.").
class ChangeNeedsTrust : public process::Error {
 public:
  ChangeNeedsTrust(std::string program, std::string setting);
  const std::string& program() const { return program_; }
  const std::string& setting() const { return setting_; }

 private:
  std::string program_, setting_;
};

// The command, cwd `dir` (none when empty), GIT_TERMINAL_PROMPT=0 and
// GIT_PAGER=cat, started from `env`; the arguments as given (untrusted:
// with the diff flags above after the subcommand). Throws ChangeNeedsTrust
// for an untrusted change that needs one of the user's programs.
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

// Whether the untrusted children git_command makes are held, where the
// kernel offers it (Landlock), to git's own programs (git, its exec path,
// its loader). Where it is not offered they run as without, and a read or
// change whose settings could not be read whole is refused (process::Error)
// rather than run.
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
