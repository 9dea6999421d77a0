// Git repositories and worktrees: the working-tree, commit and pull-request
// requests and the worktree and merge requests.

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"
#include "handlers/git/git.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::WsResponse;

WsResponse handle_git(const protocol::WsRequest& request, DaemonState& state) {
  namespace g = handlers::git;
  const g::GitContext ctx = g::context_of(state);
#define CORVANTA_GIT_ARM(Kind, fn) \
  case RequestKind::Kind: return with<RequestKind::Kind>(request, [&](const auto& d) { return g::fn(ctx, d); });
  switch (request.kind) {
    CORVANTA_GIT_ARM(ListChangedFiles, handle_list_changed_files)
    CORVANTA_GIT_ARM(GetFileDiff, handle_get_file_diff)
    CORVANTA_GIT_ARM(StageFiles, handle_stage_files)
    CORVANTA_GIT_ARM(UnstageFiles, handle_unstage_files)
    CORVANTA_GIT_ARM(DiscardFiles, handle_discard_files)
    CORVANTA_GIT_ARM(GetGitStats, handle_get_git_stats)
    CORVANTA_GIT_ARM(CommitChanges, handle_commit_changes)
    CORVANTA_GIT_ARM(CreatePullRequest, handle_create_pull_request)
    CORVANTA_GIT_ARM(CreateTaskWorktree, handle_create_task_worktree)
    CORVANTA_GIT_ARM(ListProjectWorktrees, handle_list_project_worktrees)
    CORVANTA_GIT_ARM(GetWorktreeDiskUsage, handle_get_worktree_disk_usage)
    CORVANTA_GIT_ARM(CleanupStaleWorktrees, handle_cleanup_stale_worktrees)
    CORVANTA_GIT_ARM(GetWorktreeSettings, handle_get_worktree_settings)
    CORVANTA_GIT_ARM(UpdateWorktreeSettings, handle_update_worktree_settings)
    CORVANTA_GIT_ARM(GetBranchDiff, handle_get_branch_diff)
    CORVANTA_GIT_ARM(MergeWorktree, handle_merge_worktree)
    CORVANTA_GIT_ARM(AbortMerge, handle_abort_merge)
    default: return protocol::not_available_response(request.kind);
  }
#undef CORVANTA_GIT_ARM
}

}  // namespace corvanta::daemon::bridge
