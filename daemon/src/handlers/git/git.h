#pragma once
// The git requests of the WebSocket API: changed files, diffs, staging,
// commits and pull requests of a project's working tree, task worktrees,
// branch previews and merges. Every handler runs `git` (or `gh`) in the
// request's project folder, blocks until it ends and returns one answer;
// the router calls them on the blocking pool.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/git.h"

namespace corvanta::database {
class StateDatabase;
}
namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::git {

class TaskWorktreeRegistry;

// What one request may use, read once when it arrives.
struct GitContext {
  // How long one git or gh run may take before its process group is killed.
  std::chrono::seconds git_limit{120};
  std::chrono::seconds gh_limit{300};
  // The address of the commit trailer.
  std::string commit_email = "autopilot@corvanta.local";
  database::StateDatabase* state_db = nullptr;
  TaskWorktreeRegistry* registry = nullptr;
  // where the user's trust in each project is kept (trust.h)
  DaemonState* state = nullptr;
};

// The settings keys of the limits and the trailer's address.
inline constexpr const char* kGitTimeLimitKey = "git_time_limit_secs";
inline constexpr const char* kGhTimeLimitKey = "gh_time_limit_secs";
inline constexpr const char* kCommitEmailKey = "autopilot_commit_email";

// The context of a request: the limits and the address from the state
// database's settings (defaults when missing or unreadable).
GitContext context_of(DaemonState& state);

using protocol::WsResponse;

WsResponse handle_list_changed_files(const GitContext& ctx, protocol::ProjectPathData data);
WsResponse handle_get_file_diff(const GitContext& ctx, protocol::GetFileDiffData data);
WsResponse handle_stage_files(const GitContext& ctx, protocol::ProjectPathPathsData data);
WsResponse handle_unstage_files(const GitContext& ctx, protocol::ProjectPathPathsData data);
WsResponse handle_discard_files(const GitContext& ctx, protocol::ProjectPathPathsData data);
WsResponse handle_get_git_stats(const GitContext& ctx, protocol::ProjectIdPathData data);
WsResponse handle_commit_changes(const GitContext& ctx, protocol::CommitChangesData data);
WsResponse handle_create_pull_request(const GitContext& ctx, protocol::CreatePullRequestData data);

WsResponse handle_create_task_worktree(const GitContext& ctx, protocol::CreateTaskWorktreeData data);
WsResponse handle_list_project_worktrees(const GitContext& ctx, protocol::ProjectPathData data);
WsResponse handle_get_worktree_disk_usage(const GitContext& ctx, protocol::ProjectPathData data);
WsResponse handle_cleanup_stale_worktrees(const GitContext& ctx, protocol::ProjectPathData data);
WsResponse handle_get_worktree_settings(const GitContext& ctx, protocol::ProjectPathData data);
WsResponse handle_update_worktree_settings(const GitContext& ctx, protocol::UpdateWorktreeSettingsData data);
WsResponse handle_get_branch_diff(const GitContext& ctx, protocol::GetBranchDiffData data);
WsResponse handle_merge_worktree(const GitContext& ctx, protocol::MergeWorktreeData data);
WsResponse handle_abort_merge(const GitContext& ctx, protocol::ProjectPathData data);

// The language of a file for highlighting, from its extension.
std::string language_of(std::string_view file_path);
// The branch and worktree folder name made from a task id.
std::string task_slug(std::string_view task_id);
// The commit message GetBranchDiff suggests.
std::string suggested_message(std::string_view branch, const std::vector<std::string>& changed);

}  // namespace corvanta::daemon::handlers::git
