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

// git_runner::leads_outside.
std::optional<std::string> leads_outside(const std::filesystem::path& project);

// The user's answer for the registered project at `project`, none when not
// asked or not registered. A folder beneath a trusted project that is a
// worktree of the same repository (a task worktree) is trusted with it.
std::optional<bool> stored_trust(DaemonState* state, const std::filesystem::path& project);

// How one changing request runs in a project.
struct ChangeRun {
  git_runner::GitUse use = git_runner::GitUse::change;
  // untrusted, and the settings name something: it did not run
  bool hooks_off = false;
  // an untrusted .git that leads outside: why nothing is changed
  std::optional<std::string> refusal;
  // what did not run, in the user's words: "pre-commit hook not run: this
  // project is not trusted"
  std::vector<std::string> skipped;
};
ChangeRun change_run(const GitContext& ctx, const std::filesystem::path& project);

// The refusal (403) of a read by a token narrower than the window's of a
// project whose .git leads outside it (another repository's text would be
// read through it), unless the user trusts the project; none otherwise.
std::optional<protocol::WsResponse> outside_refusal(DaemonState& state, const std::filesystem::path& project);

protocol::WsResponse handle_get_project_trust(DaemonState& state, const protocol::ProjectPathData& data);
protocol::WsResponse handle_set_project_trust(DaemonState& state, const protocol::SetProjectTrustData& data);

}  // namespace corvanta::daemon::handlers::git
