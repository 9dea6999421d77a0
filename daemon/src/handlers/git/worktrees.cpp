// The worktree and merge requests: a worktree per task on a "task/" branch,
// listings, disk usage, clean-up of idle worktrees, the two worktree
// settings, branch previews, merges and aborted merges.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "corvanta/agent/autopilot_git/autopilot_git.h"
#include "corvanta/database/state_database.h"
#include "corvanta/git_runner/git_runner.h"
#include "corvanta/log/log.h"
#include "corvanta/text/unicode_case.h"
#include "handlers/git/git.h"
#include "handlers/git/registry.h"
#include "handlers/git/status.h"
#include "handlers/git/step.h"
#include "handlers/git/trust.h"

namespace corvanta::daemon::handlers::git {
namespace fs = std::filesystem;
namespace ag = agent::autopilot_git;
using protocol::ResponseKind;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::git"); }

WsResponse failed(std::string message) { return protocol::error_response(500, std::move(message), true); }

constexpr Step kAbortMerge{"git", "git merge --abort failed: {}", "git merge --abort: {}"};
constexpr Step kResetMerge{"git", "git reset --merge failed: {}", "git reset --merge: {}"};
constexpr Step kAddWorktree{"git", "Failed to run git worktree add: {}", "git worktree add failed: {}"};
constexpr Step kMerge{"git", "Failed to run git merge: {}", "git merge failed: {}"};
constexpr Step kSquashCommit{"git", "Failed to commit squash merge: {}", "git commit failed: {}"};
constexpr Step kStaged{"git", "Failed to read the staged changes: {}", "git diff --cached failed: {}"};

constexpr const char* kEnabledKey = "worktree_per_session";
constexpr const char* kMaxDiskKey = "worktree_max_disk_mb";
constexpr std::uint32_t kDefaultMaxDiskMb = 2048;

double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

using git_runner::same_folder;

std::optional<ag::WorktreeInfo> listed_worktree(const fs::path& repo, const fs::path& dir) {
  for (auto& w : ag::list_worktrees(repo))
    if (same_folder(w.path, dir)) return w;
  return std::nullopt;
}

// The worktrees would otherwise show as untracked files of the repository
// and be committed as embedded repositories by "git add -A".
void exclude_worktrees_folder(const fs::path& repo) {
  if (!ag::exclude_from_repository(repo, ".worktrees"))
    lg().warn("Could not add /.worktrees/ to the excludes of {}", repo.string());
}

std::optional<std::chrono::seconds> age_of(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  if (mtime > now) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(now - mtime);
}

// The first link on the way from the repository to a task worktree folder
// (".worktrees" itself, then the task's folder): a worktree made there, or
// a leftover removed there, would lie elsewhere.
std::optional<fs::path> link_on_the_way(const fs::path& parent, const fs::path& dir) {
  for (const auto& p : {parent, dir}) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(p, ec)) && !ec) return p;
  }
  return std::nullopt;
}

// What a removal that failed left: the worktree while its folder is still
// there, and its branch (deleted only after the worktree went).
protocol::KeptWorktree kept_after(const std::string& worktree, const std::string& branch, std::string why) {
  std::error_code ec;
  const bool folder_left = fs::exists(fs::symlink_status(worktree, ec));
  return {folder_left ? worktree : std::string(), branch, std::move(why)};
}

WsResponse refused(std::uint32_t code, std::string message) {
  return protocol::error_response(code, std::move(message), true);
}

// The repository's ".worktrees", made by the daemon for its task
// worktrees, once it holds none: removed when it is an empty folder of
// its own (never a link, never with anything in it).
void remove_empty_worktrees_folder(const fs::path& repo) {
  const fs::path parent = repo / ".worktrees";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(parent, ec))) return;
  if (::rmdir(parent.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
    lg().debug("Could not remove the empty {}: {}", parent.string(), std::strerror(errno));
}

}  // namespace

std::string task_slug(std::string_view task_id) {
  std::string out;
  std::size_t i = 0;
  while (i < task_id.size()) {
    const std::size_t start = i;
    const char32_t c = text::next_code_point(task_id, i);
    if (c == U'_' || text::is_alphanumeric(c))
      out.append(task_id.substr(start, i - start));
    else
      out.push_back('-');
  }
  return out;
}

std::string suggested_message(std::string_view branch, const std::vector<std::string>& changed) {
  if (changed.empty()) return fmt::format("Merge branch '{}'", branch);
  std::string_view short_name = branch;
  while (short_name.starts_with("task/")) short_name.remove_prefix(5);
  while (short_name.starts_with("feature/")) short_name.remove_prefix(8);
  if (changed.size() == 1) return fmt::format("Update {}: {}", short_name, changed.front());
  return fmt::format("Update {} ({} files changed)", short_name, changed.size());
}

WsResponse handle_create_task_worktree(const GitContext& ctx, protocol::CreateTaskWorktreeData data) {
  const fs::path repo = ag::repo_for_project(data.project_path);
  const std::string slug = task_slug(data.task_id);
  const std::string branch = "task/" + slug;
  if (auto why = ag::validate_branch_name(branch)) return failed(std::move(*why));
  // before anything is made there
  const ChangeRun change = change_run(ctx, repo);
  if (change.refusal) return refused(403, *change.refusal);
  const fs::path parent = repo / ".worktrees";
  const fs::path dir = parent / slug;
  // a ".worktrees" link can come with a clone: it is never followed
  if (auto link = link_on_the_way(parent, dir))
    return refused(400, fmt::format("Refusing to make a worktree through the symbolic link {}", link->string()));
  const std::vector<std::string> add{"worktree", "add", "-b", branch, "--", dir.string()};
  // a checkout that would need one of the user's own programs is refused
  // before the folder or the exclude is written
  if (auto why = change_refusal(repo, add)) return refused(403, std::move(*why));
  std::error_code ec;
  const bool made_parent = !fs::exists(fs::symlink_status(parent, ec));
  fs::create_directories(parent, ec);
  if (ec) return failed(fmt::format("Failed to create .worktrees dir: {}", ec.message()));
  exclude_worktrees_folder(repo);

  auto record = [&] {
    if (ctx.registry == nullptr) return;
    ctx.registry->put({data.task_id, data.task_title, branch, dir.string(), data.project_path, std::nullopt,
                       std::chrono::system_clock::now(), 0});
  };
  auto created = [&](std::optional<std::string> warning = std::nullopt) {
    return WsResponse{{ResponseKind::WorktreeCreated,
                       protocol::WorktreeCreatedData{data.task_id, branch, dir.string(),
                                                     change.hooks_off ? std::optional<bool>(true) : std::nullopt,
                                                     std::move(warning)}}};
  };

  // A worktree git still lists there is live work, never a leftover.
  if (auto live = listed_worktree(repo, dir)) {
    if (live->branch != branch) return failed(fmt::format("Worktree path in use: {}", dir.string()));
    record();
    return created();
  }
  const auto st = fs::symlink_status(dir, ec);
  if (!ec && fs::exists(st)) {
    // checked again right before the removal: nothing outside the
    // repository is ever removed
    if (link_on_the_way(parent, dir) || !git_runner::resolves_below(repo, dir))
      return refused(400, fmt::format("Refusing to remove {}: it is not a folder below the repository", dir.string()));
    if (fs::is_directory(st))
      fs::remove_all(dir, ec);
    else
      fs::remove(dir, ec);
    if (ec) return failed(fmt::format("Failed to remove stale worktree path: {}", ec.message()));
  }
  const Change run(ctx, git_runner::Repository::open(repo));
  const std::string ref = "refs/heads/" + branch;
  const bool had_branch = run.read({"rev-parse", "--verify", "-q", ref}).has_value();
  auto added = run.run(kAddWorktree, add);
  if (!added.ok) {
    // judged by what git left: a worktree it made (a post-checkout hook
    // failed after the checkout) is the task's, with git's words
    if (auto live = listed_worktree(repo, dir); live && live->branch == branch) {
      record();
      return created(std::move(added.error));
    }
    // a checkout that failed leaves the branch "-b" made: it goes again
    // (made here, pointing where HEAD does, checked out nowhere), so that
    // a retry is not refused for it
    if (!had_branch && run.head_before() &&
        run.read({"rev-parse", "--verify", "-q", ref + "^{commit}"}) == *run.head_before() + "\n")
      (void)run.read({"branch", "-D", "--", branch});
    // the folder made for it is the daemon's and is used by nothing now
    if (made_parent) remove_empty_worktrees_folder(repo);
    // a checkout that needs one of the user's own programs: refused with
    // the runner's words, as every git request answers it
    return added.needs_trust ? refused(403, std::move(added.error)) : failed(std::move(added.error));
  }
  record();
  return created();
}

WsResponse handle_list_project_worktrees(const GitContext& ctx, protocol::ProjectPathData data) {
  std::vector<TaskWorktreeRecord> records;
  if (ctx.registry != nullptr) records = ctx.registry->records();
  std::vector<protocol::WorktreeListEntry> out;
  for (auto& w : ag::list_worktrees(ag::repo_for_project(data.project_path))) {
    protocol::WorktreeListEntry e{w.branch, w.path, w.is_main, w.commit, w.ahead, std::nullopt, std::nullopt};
    for (const auto& r : records) {
      if (r.worktree_path != w.path) continue;
      if (r.retry_count != 0) e.retry_count = r.retry_count;
      e.last_failure = r.last_failure;
      break;
    }
    out.push_back(std::move(e));
  }
  const fs::path repo = ag::repo_for_project(data.project_path);
  // what waits in the main working tree: a merge can be aborted here, the
  // others are named with their way out
  auto progress = progress_in(ctx, repo);
  const bool merging = progress == "merge";
  return WsResponse{
      {ResponseKind::WorktreeList,
       protocol::WorktreeListData{std::move(out), merging ? std::optional(true) : std::nullopt, std::move(progress)}}};
}

WsResponse handle_get_worktree_disk_usage(const GitContext&, protocol::ProjectPathData data) {
  protocol::WorktreeDiskUsageData out;
  std::uint64_t total = 0;
  for (auto& u : ag::worktree_usage(ag::repo_for_project(data.project_path))) {
    const auto age = age_of(u.path);
    const std::string activity = age ? fmt::format("{}d ago", age->count() / 86400) : "unknown";
    total += u.size_bytes;
    out.worktrees.push_back({u.branch, u.path, mebibytes(u.size_bytes), activity, u.is_stale});
  }
  out.total_mb = mebibytes(total);
  return WsResponse{{ResponseKind::WorktreeDiskUsage, std::move(out)}};
}

WsResponse handle_cleanup_stale_worktrees(const GitContext& ctx, protocol::ProjectPathData data) {
  const fs::path repo = ag::repo_for_project(data.project_path);
  const ChangeRun change = change_run(ctx, repo);
  if (change.refusal) return refused(403, *change.refusal);
  std::map<std::string, std::uint32_t> ahead;
  for (const auto& w : ag::list_worktrees(repo)) ahead[w.path] = w.ahead;
  std::uint32_t removed = 0;
  std::uint64_t freed = 0;
  std::vector<protocol::KeptWorktree> kept;
  const auto keep = [&](const ag::WorktreeUsage& u, std::string why) {
    lg().info("Keeping stale worktree {}: {}", u.path, why);
    kept.push_back({u.path, u.branch, std::move(why)});
  };
  for (const auto& u : ag::worktree_usage(repo)) {
    if (!u.is_stale) continue;
    // work that lives nowhere else is never thrown away: commits the base
    // lacks, and (refused by git without force) uncommitted changes
    if (ahead[u.path] > 0) {
      keep(u, "its branch has unmerged commits");
      continue;
    }
    if (!git_runner::resolves_below(repo, u.path)) {
      keep(u, "it is not a folder below the repository");
      continue;
    }
    if (auto status = run_lenient(ctx, u.path, {"status", "--porcelain", "-z"}); !status || !status->empty()) {
      keep(u, "it has uncommitted changes");
      continue;
    }
    if (auto why = ag::remove_worktree_and_branch(repo, u.path, u.branch, false))
      kept.push_back(kept_after(u.path, u.branch, std::move(*why)));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(u.path, ec))) continue;
    ++removed;
    freed += u.size_bytes;
  }
  if (removed > 0) remove_empty_worktrees_folder(repo);
  return WsResponse{{ResponseKind::StaleWorktreesCleaned,
                     protocol::StaleWorktreesCleanedData{
                         removed, mebibytes(freed), kept.empty() ? std::nullopt : std::optional(std::move(kept))}}};
}

WsResponse handle_get_worktree_settings(const GitContext& ctx, protocol::ProjectPathData) {
  bool enabled = true;
  std::uint32_t max_disk = kDefaultMaxDiskMb;
  if (ctx.state_db != nullptr) {
    try {
      if (auto v = ctx.state_db->get_setting(kEnabledKey)) enabled = *v == "true";
    } catch (const std::exception& e) {
      lg().warn("Failed to read {}: {}", kEnabledKey, e.what());
    }
    try {
      if (auto v = ctx.state_db->get_setting(kMaxDiskKey)) max_disk = parse_count(*v).value_or(kDefaultMaxDiskMb);
    } catch (const std::exception& e) {
      lg().warn("Failed to read {}: {}", kMaxDiskKey, e.what());
    }
  }
  return WsResponse{{ResponseKind::WorktreeSettings, protocol::WorktreeSettingsData{enabled, max_disk}}};
}

WsResponse handle_update_worktree_settings(const GitContext& ctx, protocol::UpdateWorktreeSettingsData data) {
  if (ctx.state_db == nullptr) return failed("Failed to store worktree settings: no state database");
  try {
    ctx.state_db->set_setting(kEnabledKey, data.enabled ? "true" : "false");
    if (data.max_disk_mb) ctx.state_db->set_setting(kMaxDiskKey, std::to_string(*data.max_disk_mb));
  } catch (const std::exception& e) {
    return failed(fmt::format("Failed to store worktree settings: {}", e.what()));
  }
  return protocol::ok_response("Worktree settings updated");
}

WsResponse handle_get_branch_diff(const GitContext&, protocol::GetBranchDiffData data) {
  auto diff = ag::diff_against_main(ag::repo_for_project(data.project_path), data.branch_name);
  std::string message = suggested_message(data.branch_name, diff.changed_files);
  return WsResponse{{ResponseKind::BranchDiffResult,
                     protocol::BranchDiffResultData{std::move(data.branch_name), std::move(diff.changed_files),
                                                    diff.lines_added, diff.lines_removed, std::move(message)}}};
}

WsResponse handle_merge_worktree(const GitContext& ctx, protocol::MergeWorktreeData data) {
  const fs::path repo = ag::repo_for_project(data.project_path);
  const ChangeRun change = change_run(ctx, repo);
  if (change.refusal) return refused(403, *change.refusal);
  const std::optional<bool> hooks_off = change.hooks_off ? std::optional<bool>(true) : std::nullopt;
  // The head after the merge, or why there is none.
  std::string failure;
  std::optional<std::string> head;
  const auto opened = git_runner::Repository::open(repo);
  std::optional<Change> run;
  if (auto why = ag::validate_branch_name(data.branch_name)) {
    failure = std::move(*why);
  } else {
    run.emplace(ctx, opened);
    const bool squash = data.strategy == "squash";
    // the squash commit takes the whole index: files the user staged for
    // another commit would be committed under the merge's message
    if (squash) {
      auto staged = run->run(kStaged, {"diff", "--cached", "--name-only", "-z"});
      if (!staged.ok) return failed(std::move(staged.error));
      std::string names;
      for (auto name : ag::split_nul(staged.out)) {
        if (name.empty()) continue;
        if (!names.empty()) names += ", ";
        names += name;
      }
      if (!names.empty())
        return refused(409, fmt::format("Cannot squash-merge {}: the main working tree has staged changes ({}); "
                                        "commit or unstage them first",
                                        data.branch_name, names));
    }
    std::vector<std::string> args{"merge"};
    if (squash) args.push_back("--squash");
    args.push_back("--");
    args.push_back(data.branch_name);
    auto r = run->run(kMerge, std::move(args));
    if (r.ok && squash) r = run->run(kSquashCommit, {"commit", "-m", data.commit_message});
    if (!r.ok) {
      failure = std::move(r.error);
      // git made the merge commit and failed after it: the merge is what
      // happened, and nothing is put back under it
      if (run->head_moved())
        if (auto made = run->head_now())
          return WsResponse{
              {ResponseKind::WorktreeMerged,
               protocol::WorktreeMergedData{
                   data.branch_name, std::move(*made),
                   fmt::format("The merge was committed, and git then failed (the worktree is kept): {}", failure),
                   hooks_off, std::nullopt}}};
    } else if (head = run->head_now(); !head) {
      failure = "Could not get commit hash after merge";
    }
  }

  if (!head) {
    auto files = conflicted_files(ctx, *opened);
    if (!files.empty())
      return WsResponse{{ResponseKind::MergeConflict, protocol::MergeConflictData{data.branch_name, std::move(files)}}};
    // a merge that stopped without conflicts (a hook refused its commit)
    // leaves the main working tree as it was before it: nothing merged,
    // nothing staged, no merge waiting
    // (a squash's staged change is its own: the index had none before it)
    const bool squash = data.strategy == "squash";
    if (run && !run->head_moved() &&
        (progress_in(ctx, *opened) == "merge" ||
         (squash && !run->read({"diff-index", "--cached", "--quiet", "HEAD", "--"})))) {
      auto back = run->run(kResetMerge, {"reset", "-q", "--merge"});
      failure += back.ok ? " Nothing was merged: the main working tree is as it was before the merge."
                         : fmt::format(" The main working tree could not be put back as it was: {}", back.error);
    }
    return WsResponse{{ResponseKind::WorktreeMerged,
                       protocol::WorktreeMergedData{data.branch_name, "", std::move(failure), hooks_off, std::nullopt}}};
  }

  // Only the worktree git lists for this branch is removed, never the main
  // working tree or another folder, and never with uncommitted changes.
  const auto live = listed_worktree(repo, data.worktree_path);
  std::vector<protocol::KeptWorktree> kept;
  if (!live || live->branch != data.branch_name || live->is_main || same_folder(live->path, repo)) {
    lg().warn("cleanup_worktree after merge failed: {} is not the worktree of {}", data.worktree_path, data.branch_name);
  } else if (auto why = ag::remove_worktree_and_branch(repo, data.worktree_path, data.branch_name, false)) {
    lg().warn("cleanup_worktree after merge failed: {}", *why);
    kept.push_back(kept_after(data.worktree_path, data.branch_name, std::move(*why)));
  }
  if (ctx.registry != nullptr) ctx.registry->remove_branch(data.branch_name);
  remove_empty_worktrees_folder(repo);
  return WsResponse{{ResponseKind::WorktreeMerged,
                     protocol::WorktreeMergedData{data.branch_name, std::move(*head), std::nullopt, hooks_off,
                                                  kept.empty() ? std::nullopt : std::optional(std::move(kept))}}};
}

WsResponse handle_abort_merge(const GitContext& ctx, protocol::ProjectPathData data) {
  const fs::path repo = ag::repo_for_project(data.project_path);
  const ChangeRun change = change_run(ctx, repo);
  if (change.refusal) return refused(403, *change.refusal);
  // only a merge is aborted here: with none, git's own answer, before
  // anything that would need the user's programs is asked; a rebase, an
  // am, a cherry-pick, a revert or a bisect in progress is named with its
  // own way out, and nothing changes
  const auto opened = git_runner::Repository::open(repo);
  const auto progress = progress_in(ctx, *opened);
  if (!progress) return failed("git merge --abort: fatal: There is no merge to abort (MERGE_HEAD missing).");
  if (progress != "merge")
    return failed(fmt::format("git merge --abort: There is no merge to abort: {}.", progress_words(*progress)));
  Change run(ctx, opened);
  auto r = run.run(kAbortMerge, {"merge", "--abort"});
  if (!r.ok) {
    // a squash merge that stopped on conflicts leaves no MERGE_HEAD, so
    // "merge --abort" refuses; resetting the merge undoes it the same way
    if (r.needs_trust) return refused(403, std::move(r.error));
    if (auto reset = run.run(kResetMerge, {"reset", "--merge"}); !reset.ok) return failed(std::move(r.error));
  }
  return protocol::ok_response("Merge aborted");
}

}  // namespace corvanta::daemon::handlers::git
