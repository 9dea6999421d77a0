#pragma once
// The one gate every git and gh of the daemon and the desktop passes. A
// project folder may come from anywhere (an archive carries its own .git
// settings, hooks, attributes and links), so how git runs there is the
// project's trust, the user's answer kept in the project's registry
// record, asked of the trust source once when the repository is opened:
//
//   auto repo = git_runner::Repository::open(project);   // once per request
//   auto r = repo->git({"diff", "--", path});            // a read
//   repo->git({"add", "--", path});                      // a change
//
// Nobody picks a mode: a read or a change is told by the subcommand, the
// trust by the source, and no command the runner makes leaves it (the
// process runner refuses to start git, gh or git's own programs that the
// runner did not make).
//
// Trusted: plain git, as the user would run it in that folder: the user's
// and the project's settings, hooks, filters (git-lfs), signing, fsmonitor
// and a partial clone's lazy fetch. Only what a run without a person at a
// terminal needs is set: no prompt, no pager, no editor (every message is
// given), and no optional locks for a read.
//
// Untrusted: where the repository keeps its data is judged once, when it
// is opened (git's own answers, every link and file inside its git dir
// that leads elsewhere), and every run is held by the kernel where it
// offers it (Landlock): it may execute git's own programs only, and read
// and write only beneath the places judged (the work tree, the git dir,
// the common dir, the alternates, a private temporary folder), read what
// git needs of the system and the user's own settings, and nothing else. A
// link inside .git, a .git swapped after the judgement, a config that is
// the user's ~/.gitconfig: each leads into a place the run may not touch,
// and the run fails there. As the first wall the settings are neutralised
// as well: no hook, every filter and merge driver emptied by name, no
// signing, no fsmonitor, no external diff or textconv, no submodule
// recursion, no transport, no automatic gc. A change that the user's git
// would do with one of the user's own programs (a filter of theirs for a
// path it stages or writes, their commit signing, a hook of their hooks
// folder) is refused before it runs (ChangeNeedsTrust), never done
// otherwise.
//
// What leads out of the project is refused: to every change of an
// untrusted project, and to every read of one unless the run is the user's
// own window (Reach::window), which may follow the repository git finds
// above the project and the links of its .git (the trust question names
// them).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corvanta/git_runner/repository_place.h"
#include "corvanta/process/command.h"

namespace corvanta::git_runner {

// An untrusted change that would need one of the user's own programs: its
// words name every program and setting it needs and say that trusting the
// project lets them run ("This change needs git-lfs (filter.lfs.process in
// your git settings), which an untrusted project may not run: trust this
// project to let it run.").
class ChangeNeedsTrust : public process::Error {
 public:
  struct Need {
    std::string program, setting;
  };
  explicit ChangeNeedsTrust(std::vector<Need> needs);
  ChangeNeedsTrust(std::string program, std::string setting);
  const std::vector<Need>& needs() const { return needs_; }
  const std::string& program() const { return needs_.front().program; }
  const std::string& setting() const { return needs_.front().setting; }

 private:
  std::vector<Need> needs_;
};

// The user's answer for a folder: whether its project is trusted (none:
// never asked, or no project), and the registered project's folder it lies
// in (empty when none).
struct TrustAnswer {
  std::optional<bool> trusted;
  std::filesystem::path project;
};
using TrustSource = std::function<TrustAnswer(const std::filesystem::path& folder)>;
// Where the runner asks; until set every folder is untrusted. The daemon
// sets it to its registry's answers; so does the desktop.
void set_trust_source(TrustSource source);

// How long a run may take unless its caller says otherwise: a git that
// waits on a stalled mount or a lock never holds its caller for ever.
inline constexpr std::chrono::milliseconds default_time_limit = std::chrono::minutes(5);
// What a caller sets as the time limit of a run that may take as long as it
// takes (saying why beside it).
inline constexpr std::optional<std::chrono::milliseconds> no_time_limit = std::nullopt;

// What a run may take besides its arguments.
struct RunOptions {
  std::optional<std::chrono::milliseconds> time_limit = default_time_limit;
  std::size_t capture_limit = static_cast<std::size_t>(-1);
  std::optional<std::string> input;
  // kills the run's process group when requested
  std::stop_token stop;
  // paths are paths, never patterns or ":(magic)" (a file may be called
  // "*.txt"); false only where the caller means git's patterns
  bool literal_pathspecs = true;
  // gh only: the user's GitHub tokens of this process are handed on
  bool github_tokens = false;
};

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
// A submodule whose .git leads outside the repository's places (the
// project, its git dir and common dir): its settings are not read for a
// road narrower than the window's.
struct SubmoduleLeadingOut {
  std::filesystem::path submodule;  // relative to the top of the work tree
  std::filesystem::path target;     // where its .git leads
};
struct RunSettings {
  // false: git could not tell for some repository, a listing was cut at its
  // bound or the submodules ran past theirs (what it told is here)
  bool complete = false;
  std::vector<RunSetting> settings;
  // the submodules git would look into with a git of their own, nested
  // ones too (their folders)
  std::vector<std::filesystem::path> submodules;
  std::vector<SubmoduleLeadingOut> submodules_out;
};

// What a run setting is for, from the one list of the settings that run
// something (what the trust question names, what the status notes say did
// not run, what a change is refused for).
enum class SettingUse {
  hooks,          // core.hooksPath
  filter,         // filter.<driver>.*
  textconv,       // diff.<driver>.textconv
  diff_driver,    // diff.<driver>.command, diff.external
  merge_driver,   // merge.<driver>.driver
  signing,        // gpg.*, commit.gpgSign, tag.gpgSign, push.gpgSign, log.showSignature, merge.verifySignatures
  transport,      // core.sshCommand, core.gitProxy, protocol.*, remote.<r>.uploadpack/receivepack/vcs/proxy
  credential,     // credential.*
  partial_clone,  // extensions.partialClone, remote.<r>.promisor
  fsmonitor,      // core.fsmonitor
  program,        // an editor, pager, askpass, tool, browser or any other program git starts
  other,          // a setting of those sections that starts nothing (merge.ff, filter.<d>.required)
};
struct SettingRun {
  SettingUse use = SettingUse::other;
  // the driver a filter, textconv, diff or merge setting belongs to, the
  // remote of a promisor: the key's middle part; empty otherwise
  std::string driver;
  // as it is set, git runs (or opens) something through it
  bool runs = false;
};
// What `setting` has git run; none for a key the list holds nothing of.
std::optional<SettingRun> run_of(const RunSetting& setting);
// The pattern (POSIX extended, for `git config --get-regexp`) of every key
// the list holds.
const std::string& run_settings_pattern();
// A value as git reads a boolean: a key alone, "true", "yes", "on" and a
// non-zero number (with a k, m or g unit) are true; the empty value,
// "false", "no", "off" and zero false; case is ignored. None: a value git
// refuses as a boolean.
std::optional<bool> git_boolean(const std::optional<std::string>& value);

// Whether two paths name one folder: equal once links, "." and ".." are
// resolved; where either cannot be resolved, only the same spelling
// (trailing separators aside) is.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

class Repository {
 public:
  // The repository git finds from `folder`, opened once: its trust from
  // the trust source, and, untrusted, where its data lies, judged and held
  // for the reach of the scope open on this thread (Reach::project when
  // none). Within a scope the same folder gives the same repository.
  static std::shared_ptr<const Repository> open(const std::filesystem::path& folder);
  // The repository judged as an untrusted one is, whatever the user's
  // answer, at the reach of the scope open on this thread (Reach::project
  // when none): what the trust question names. Judged for a narrow reach, a
  // repository that leads out has nothing of what it leads to read.
  static std::shared_ptr<const Repository> judge(const std::filesystem::path& folder);

  const std::filesystem::path& folder() const { return folder_; }
  bool trusted() const { return trusted_; }
  Reach reach() const { return reach_; }
  // Where its data lies (untrusted; for a trusted one only `found` is
  // told, from git's answer).
  const RepositoryPlace& place() const { return place_; }
  // Why an untrusted read (a change) may not run here: what leads out, in
  // words naming the folder; none when it may.
  std::optional<std::string> read_refusal() const;
  std::optional<std::string> change_refusal() const;

  // Runs git with `args` in the folder to its end. A change or a read by
  // its subcommand. Throws ChangeNeedsTrust for an untrusted change that
  // needs one of the user's programs, process::Error for a run refused
  // (it leads out) or that cannot start.
  process::Result git(std::vector<std::string> args, const RunOptions& options = {}) const;
  // git() over an index of the run's own in place of the repository's
  // (`index`: its bytes, in git's index format), for a read that should
  // look at some entries only: written into a folder of the run's own
  // (beneath the private temporary folder where the run is held), named to
  // git, and removed after the run.
  process::Result git_over_index(std::vector<std::string> args, std::string_view index,
                                 const RunOptions& options = {}) const;
  // gh in the folder: its gits run as git() runs them, and gh itself
  // executes nothing but them. Untrusted, it is a change (the change's
  // checks and refusals), and neither gh nor its gits may change the
  // repository's settings or what its git dir holds besides refs, logs and
  // objects: where the kernel cannot hold it so, it is refused.
  process::Result gh(std::vector<std::string> args, const RunOptions& options = {}) const;
  // Why the change `args` would be refused before it runs (ChangeNeedsTrust,
  // or what leads out): asked before an earlier step of the same request
  // writes anything. None when it would run.
  std::optional<std::string> refusal_of(std::vector<std::string> args, const RunOptions& options = {}) const;
  // The same for the changes one request makes in turn (a commit's "add -A"
  // and then its "commit"): one refusal naming every program they need.
  std::optional<std::string> refusal_of_all(std::vector<std::vector<std::string>> changes,
                                            const RunOptions& options = {}) const;
  // The run settings as git here reads them (every scope, includes
  // followed), then those of the submodules .gitmodules names (a git of
  // their own looks into each), nested ones too, within bounds. Reading
  // runs nothing. Untrusted and refused to this reach (read_refusal): none
  // read, complete false.
  RunSettings settings() const;
  // Whether an attributes file could give any of `paths` (named from the
  // top of the work tree) an attribute: the system's or the user's, the
  // repository's info/attributes, a .gitattributes the index holds, or one
  // in the work tree at the top or in a folder on the way to one of them.
  // False only where none is there: every attribute of those paths is then
  // unspecified, and asking git (check-attr, which reads the whole index)
  // would tell nothing more. True where it cannot tell: trusted, bare,
  // settings not read whole, attributes read from a tree (attr.tree).
  bool attributes_may_apply(const std::vector<std::string>& paths) const;

  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  struct State;

 private:
  Repository() = default;
  friend struct RepositoryAccess;
  // a read of the runner's own here (the change's checks): its output, or
  // none when it failed
  std::optional<std::string> own_read(std::vector<std::string> args, std::optional<std::string> input) const;
  std::filesystem::path folder_;
  bool trusted_ = false;
  Reach reach_ = Reach::project;
  RepositoryPlace place_;
  std::shared_ptr<State> state_;
};

// While one is open on this thread (one per request), each repository
// opened is kept for its folder, judged for `reach`.
class PlaceScope {
 public:
  explicit PlaceScope(Reach reach);
  // The scope open on this thread as it is now (the repositories opened so
  // far, its reach), for work of the same request on another thread; none
  // when none is open.
  class Copy;
  static std::shared_ptr<const Copy> copy();
  // On a worker thread: opens a copy of the scope copy() took; none for none.
  explicit PlaceScope(const std::shared_ptr<const Copy>& from);
  ~PlaceScope();
  PlaceScope(const PlaceScope&) = delete;
  PlaceScope& operator=(const PlaceScope&) = delete;

 private:
  bool opened_ = true;
};

// `git init` in `folder` (made when missing), held to that folder: a new
// repository of the user's, whatever repository lies above it.
process::Result init_repository(const std::filesystem::path& folder, std::vector<std::string> options = {},
                                const RunOptions& run = {});

// `git clone -- url into`: the user's git fetching a URL into a new
// folder: no prompt, ssh in batch mode, the ext:: transport refused.
process::Result clone(const std::string& url, const std::filesystem::path& into, std::vector<std::string> options = {},
                      const RunOptions& run = {});

// git asked about the user's own settings, in no repository
// (`config --global --get ...`): it reads, and touches no repository.
process::Result user_git(std::vector<std::string> args, const RunOptions& run = {});
// gh asked about the user's own account (`auth status`), in no repository.
process::Result user_gh(std::vector<std::string> args, const RunOptions& run = {});

// A repository of the daemon's own inside a project (the checkpoint
// store): git with no user or system settings (its own identity, no hooks,
// no filters), judged as any repository, and held to the store's folder.
class OwnStore {
 public:
  // The store whose work tree is `folder` and whose data is folder/.git;
  // `held` is the folder opened beneath the project's root (it is what the
  // runs are held to).
  OwnStore(std::filesystem::path folder, std::shared_ptr<const process::HeldPlace> held, std::string name,
           std::string email);
  // Why the store cannot be used as it is: what leads out of its folder (a
  // .git that is no folder, a link or a file inside .git leading
  // elsewhere), or a .git git takes for no repository; none when nothing
  // is wrong or there is no .git yet.
  std::optional<std::string> leads_out() const;
  // Runs git there; `index` an index file of its own for the run when
  // given. Throws process::Error when the store leads out or git cannot
  // start.
  process::Result git(std::vector<std::string> args, const RunOptions& options = {},
                      const std::filesystem::path& index = {}) const;
  // `git init` there.
  process::Result init(std::vector<std::string> options) const;

 private:
  std::optional<std::string> judged() const;
  std::filesystem::path folder_;
  std::shared_ptr<const process::HeldPlace> held_;
  std::string name_, email_;
  // what the last judgement found (none: not judged yet)
  mutable std::optional<std::optional<std::string>> judged_;
};

// Whether untrusted runs are held by the kernel (Landlock): to git's own
// programs (exec_restricted) and to the places judged (file_held). Where
// it is not offered they run unheld, judged before each run; a read or
// change whose settings could not be read whole is then refused rather
// than run.
bool exec_restricted();
bool file_held();

namespace testing {
// Off: no configuration entry, guarded argument or environment setting of
// the runner's, only the kernel's hold (the tests show it stops the
// planted filters, transports and submodule programs by itself). On by
// default.
void set_settings_neutralising(bool on);
// Off: untrusted runs are not held to places by the kernel, only judged
// before each run, as on a kernel without it. On by default.
void set_file_hold(bool on);
// The configuration entries an untrusted run of `args` in `folder` sets,
// in order (what the tests read).
std::vector<std::pair<std::string, std::string>> overrides(const std::filesystem::path& folder,
                                                           const std::vector<std::string>& args);
}  // namespace testing

}  // namespace corvanta::git_runner
