#pragma once
// Where a project's repository keeps its data, as git itself answers: the
// git dir, the common dir and the work tree rev-parse resolves, every
// linked worktree's gitdir and every objects/info/alternates entry. A
// folder whose answers lead outside it would have git read and write
// another repository's data; the judgement and the run use one
// resolution:
//
//   git_runner::PlaceScope scope;           // one request
//   auto place = git_runner::repository_place(project);
//   if (place.leads_out) refuse(*place.leads_out);
//   auto cmd = git_runner::git_command(project, args, use);  // GIT_DIR etc. from `place`

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvanta/process/command.h"

namespace corvanta::git_runner {

struct RepositoryPlace {
  // false: git found no repository for the folder, or could not tell
  bool found = false;
  std::filesystem::path git_dir;     // absolute, as rev-parse --absolute-git-dir answers
  std::filesystem::path common_dir;  // the data the worktrees share (--git-common-dir)
  std::filesystem::path work_tree;   // --show-toplevel; empty for a bare repository
  // what leads git outside the project, in words ("its git common dir lies
  // outside the project: /x/.git"); none when everything stays there (a
  // linked worktree or submodule whose repository names this folder back
  // counts as staying)
  std::optional<std::string> leads_out;
};

// The place of the repository git finds from `project`. The project is the
// folder itself, or, when it has no .git of its own, the nearest folder
// above holding one. Runs git with nothing it could execute but its own
// programs and no setting that starts one.
RepositoryPlace repository_place(const std::filesystem::path& project);

// repository_place(project).leads_out.
std::optional<std::string> leads_outside(const std::filesystem::path& project);

// Whether `path`, links and ".." resolved, lies strictly below the folder
// `repo` resolves to. False when either cannot be resolved.
bool resolves_below(const std::filesystem::path& repo, const std::filesystem::path& path);

// While one is open on this thread, each place repository_place resolves
// is kept for its folder, and every git_command for that folder runs with
// GIT_DIR, GIT_COMMON_DIR and GIT_WORK_TREE set from it: what was judged is
// what runs, whatever the .git holds by then. Open one for each request.
// A narrow one (a request of a token without "*") also refuses every
// untrusted git_command in a folder whose repository leads out, checked or
// not (process::Error).
class PlaceScope {
 public:
  explicit PlaceScope(bool narrow = false);
  // The scope open on this thread as it is now (the places resolved so
  // far, narrow or not), for work of the same request on another thread;
  // none when none is open.
  class Copy;
  static std::shared_ptr<const Copy> copy();
  // On a worker thread: opens a copy of the scope copy() took, so that its
  // git runs are pinned and refused as the request's are; none for none.
  explicit PlaceScope(const std::shared_ptr<const Copy>& from);
  ~PlaceScope();
  PlaceScope(const PlaceScope&) = delete;
  PlaceScope& operator=(const PlaceScope&) = delete;

 private:
  bool opened_ = true;
};

// Sets the kept place's GIT_DIR, GIT_COMMON_DIR and GIT_WORK_TREE in `env`
// when a scope is open and has resolved `dir` to a repository, and `env`
// names no git dir of its own; in a narrow scope, throws process::Error
// when `dir`'s repository leads out. What git_command does for an
// untrusted run.
void pin_place(const std::filesystem::path& dir, process::Environment& env);

}  // namespace corvanta::git_runner
