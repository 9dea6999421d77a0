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

// What the repository of `project` names that would run or that leads
// out, one text each: "hook pre-commit", "core.hooksPath = x",
// "filter.lfs.clean = ...", "gpg.program = ...", "commit.gpgSign = true",
// "core.sshCommand = ...", "gpg.ssh.defaultkeycommand = ...",
// "submodule lib: filter.x.clean = ...", ".git is a link that leads outside
// the project: <target>", "<git dir>/objects is a link that leads outside
// the project: <target>". Its own settings only (the repository's config
// and what it includes, its submodules' configs, its hooks folder), never
// the user's global ones, read with the git runner's own reader, as the
// runner judges the repository for the window. Empty for a folder in no
// repository.
std::vector<std::string> named_commands(const std::filesystem::path& project);

// The user's answer for the folder `project` and the registered project it
// is (or lies in): trusted none when not asked or not registered. A folder
// beneath a trusted project that is a worktree of the same repository (a
// task worktree) is trusted with it. What the git runner asks
// (git_runner::set_trust_source).
git_runner::TrustAnswer trust_answer(DaemonState* state, const std::filesystem::path& project);
std::optional<bool> stored_trust(DaemonState* state, const std::filesystem::path& project);

// How one changing request runs in a project.
struct ChangeRun {
  bool trusted = false;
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
