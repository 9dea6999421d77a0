#pragma once
// Whether a project's own git settings may run. A folder can come with a
// .git of its own (an archive carries settings, hooks and attributes that a
// clone would not): what those name runs on the user's changes only once
// the user trusts the project. The answer lives in the project's registry
// record (git_trusted) and is asked only when the settings name something.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/git_runner/git_runner.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::protocol {
struct ProjectPathData;
struct SetProjectTrustData;
}  // namespace corvanta::protocol
namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::git {

struct GitContext;

// What the repository of `project` names that would run, one text each:
// "hook pre-commit", "core.hooksPath = x", "filter.lfs.clean = ...",
// "gpg.program = ...", "commit.gpgSign = true", "core.sshCommand = ...",
// "gpg.ssh.defaultkeycommand = ...", "submodule lib: filter.x.clean = ...",
// ".git leads outside the project: <target>". Its own settings only (the
// repository's config and what it includes, its submodules' configs, its
// hooks folder), never the user's global ones, read with the git runner's
// own reader (git_runner::run_settings). Empty for a folder in no
// repository.
std::vector<std::string> named_commands(const std::filesystem::path& project);

// The description of a .git (file, link or core.worktree) that leads git
// outside `project` to another repository's data or work tree; none when
// it stays there (a linked worktree or submodule whose repository names
// this folder back counts as staying).
std::optional<std::string> leads_outside(const std::filesystem::path& project);

// The user's answer for the registered project at `project`, none when not
// asked or not registered.
std::optional<bool> stored_trust(DaemonState* state, const std::filesystem::path& project);

// How one changing request runs in a project.
struct ChangeRun {
  git_runner::GitUse use = git_runner::GitUse::change;
  // untrusted, and the settings name something: it did not run
  bool hooks_off = false;
  // an untrusted .git that leads outside: why nothing is changed
  std::optional<std::string> refusal;
};
ChangeRun change_run(const GitContext& ctx, const std::filesystem::path& project);

protocol::WsResponse handle_get_project_trust(DaemonState& state, const protocol::ProjectPathData& data);
protocol::WsResponse handle_set_project_trust(DaemonState& state, const protocol::SetProjectTrustData& data);

}  // namespace corvanta::daemon::handlers::git
