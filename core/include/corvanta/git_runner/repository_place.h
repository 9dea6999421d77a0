#pragma once
// Where a repository keeps its data, as git itself answers: the git dir,
// the common dir and the work tree rev-parse resolves, every linked
// worktree's gitdir, every objects/info/alternates entry, every link inside
// the git dir and every settings file its own config includes. A folder
// whose answers lead outside the project would have git read and write
// another repository's data; the judgement and the run's hold use one
// resolution (git_runner::Repository opens it once).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/process/command.h"

namespace corvanta::git_runner {

// Whose run it is. The user's own window may follow the repository git
// finds in the nearest folder above the project, and the links of its .git
// into other places (the trust question names them); every other road (a
// token without "*", a chat turn's tools, a bot, an agent) is held to the
// project's folder: what lies outside it is refused.
enum class Reach { project, window };

struct RepositoryPlace {
  // false: git found no repository for the folder, or could not tell
  bool found = false;
  std::filesystem::path git_dir;     // absolute, as rev-parse --absolute-git-dir answers
  std::filesystem::path common_dir;  // the data the worktrees share (--git-common-dir)
  std::filesystem::path work_tree;   // --show-toplevel; empty for a bare repository
  // The folder the repository must stay in: the project's folder, or for
  // the window the nearest folder above holding a .git.
  std::filesystem::path boundary;
  // What leads git outside the boundary, each in words ("its git common
  // dir lies outside the project: /x/.git", "its .git/objects is a link
  // that leads outside the project: /y/.git/objects"); empty when
  // everything stays there (a linked worktree or submodule whose repository
  // names this folder back counts as staying).
  std::vector<std::string> outside;
  // outside.front(), when any.
  std::optional<std::string> leads_out;
  // Every place git's data is in: the git dir, the common dir, the
  // alternates' stores and the targets of the links inside them, each
  // opened when judged. The runs are held to these and the work tree.
  std::vector<std::shared_ptr<const process::HeldPlace>> data;
  // Settings files the repository's own config includes (read only).
  std::vector<std::shared_ptr<const process::HeldPlace>> included;
  // The work tree (or the folder, bare), opened when judged.
  std::shared_ptr<const process::HeldPlace> tree;
};

// The place of the repository git finds from `folder`, judged for `reach`
// within `project` (the registered project's folder; the folder itself
// when empty). Runs git with nothing it could execute but its own programs
// and nothing it could write.
RepositoryPlace judge_place(const std::filesystem::path& folder, Reach reach, const std::filesystem::path& project = {});

// git's own answer alone: the git dir and common dir of the repository
// git finds from `folder` (found false when none), nothing judged or
// opened. What the trust source asks to tell a worktree of a trusted
// project from another repository.
RepositoryPlace locate(const std::filesystem::path& folder);

// The nearest folder at or above `folder` holding a .git (file, folder or
// link): the folder whose repository git finds. The folder itself when
// none does.
std::filesystem::path holder_of(const std::filesystem::path& folder);

// Whether `path`, links and ".." resolved, lies strictly below the folder
// `repo` resolves to. False when either cannot be resolved.
bool resolves_below(const std::filesystem::path& repo, const std::filesystem::path& path);

}  // namespace corvanta::git_runner
