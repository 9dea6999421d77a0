#pragma once
// The small git library of the daemon's git requests: whether a folder is a
// work tree, its branch and head, one commit's details, branch-name rules,
// the task worktrees (listing, size, removal) and what a branch changed
// against its base.
//
//   if (auto why = autopilot_git::validate_branch_name(name)) refuse(*why);
//   for (const auto& w : autopilot_git::list_worktrees(repo)) ...
//
// Every function runs git in the repository of the given folder through the
// git runner (git_runner::Repository::open: the project's trust decides
// how), arguments one by one, no shell, stdin empty; listings are read
// with -z. All of them block. Apart
// from validate_branch_name and remove_worktree_and_branch none reports an
// error: a failure gives the empty answer (none, an empty list, zero
// counts) and the caller decides what to tell the user.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::agent::autopilot_git {

struct CommitInfo {
  std::string hash;
  std::string short_hash;
  std::string subject;
  std::string author_name;
  std::string author_email;
  std::string date;  // committer date, git's "%ci"
  std::optional<std::string> branch;
};

struct WorktreeInfo {
  std::string path;
  std::string branch;  // without "refs/heads/"; empty when detached
  std::string commit;  // the first 7 characters of its head; may be empty
  std::uint32_t ahead = 0;
  bool is_main = false;  // branch is exactly "main" or "master"
};

struct WorktreeUsage {
  std::string branch;
  std::string path;
  std::uint64_t size_bytes = 0;
  bool is_stale = false;  // folder modified more than 7 days ago
};

struct BranchDiffSummary {
  std::uint32_t lines_added = 0;
  std::uint32_t lines_removed = 0;
  std::vector<std::string> changed_files;
};

struct ChangedFile {
  std::string status;  // added, copied, deleted, renamed, modified
  std::string path;
  std::optional<std::string> old_path;
};

// The bytes of paths one git run takes: Linux refuses a command line over
// 2 MiB (environment included) with "Argument list too long". Half of it
// leaves the environment and the runner's own arguments their room; fewer
// runs matter, as each untrusted run looks at the same paths first.
inline constexpr std::size_t kPathArgumentBytes = 1024 * 1024;

// The git runs that take `paths` between them: each is `head` (which ends
// in "--") followed by as many of the paths, in order, as fit in
// `max_bytes` (a path counts its bytes, its NUL and its pointer); a path
// larger than that alone gets a run of its own. No run for no paths.
std::vector<std::vector<std::string>> path_runs(const std::vector<std::string>& head,
                                                const std::vector<std::string>& paths,
                                                std::size_t max_bytes = kPathArgumentBytes);

// The records of a NUL-terminated (-z) listing; a last record without its
// NUL counts too.
std::vector<std::string_view> split_nul(std::string_view text);
// One record of "diff --numstat -z": the counts as git wrote them ("-" for
// a file it does not count in lines) and the path; a rename or copy also
// has its old path.
struct NumstatRecord {
  std::string_view added;
  std::string_view removed;
  std::string_view path;
  std::optional<std::string_view> old_path;
};
std::vector<NumstatRecord> numstat_records(std::string_view z_text);
// The entries of "diff --name-status -z", in order.
std::vector<ChangedFile> name_status_records(std::string_view z_text);

// How long one git run may take before its process group is killed and it
// counts as failed; 120 s until set. Shared by every caller of this library.
void set_time_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds time_limit();

bool is_git_repo(const std::filesystem::path& dir);
// None on a detached head.
std::optional<std::string> current_branch(const std::filesystem::path& repo);
// None in a repository without commits.
std::optional<std::string> head_commit(const std::filesystem::path& repo);
// None for a reference that could be taken as an option or holds shell
// characters, and when git knows no such commit.
std::optional<CommitInfo> last_commit_info(const std::filesystem::path& repo, std::string_view reference);
// None for a usable branch name, else why it is refused.
std::optional<std::string> validate_branch_name(std::string_view name);

std::vector<WorktreeInfo> list_worktrees(const std::filesystem::path& repo);
// Commits of `branch` that "main" (else "master") lacks.
std::uint32_t commits_ahead(const std::filesystem::path& repo, std::string_view branch);
// Removes the worktree, then deletes its branch. A worktree that does not
// resolve to a folder below the repository is refused, never removed.
// Without `force` git keeps a worktree that holds modified or untracked
// files (and says so). None on
// success; a branch that could not be deleted after the worktree went is
// reported too ("git branch -D failed: ...").
std::optional<std::string> remove_worktree_and_branch(const std::filesystem::path& repo,
                                                      const std::filesystem::path& worktree, std::string_view branch,
                                                      bool force = false);
// One line of a name-status diff, split at tabs (at least two fields).
ChangedFile changed_file_from_fields(const std::vector<std::string_view>& fields);
BranchDiffSummary diff_against_main(const std::filesystem::path& repo, std::string_view branch);
// The worktrees that are not on main or master, with their size.
std::vector<WorktreeUsage> worktree_usage(const std::filesystem::path& repo);
// Bytes of everything below `dir` that is not a folder, links not followed.
std::uint64_t folder_size(const std::filesystem::path& dir);
std::filesystem::path repo_for_project(const std::filesystem::path& project);

// Keeps the folder `name` of `dir` out of the repository `dir` lies in, so
// that "git add -A" and git status pass it by: the line "/<dir from the
// top><name>/" in the repository's info/exclude (where `git rev-parse
// --git-path` puts it, the shared one of a linked worktree), added once, the
// file made when missing, written beneath the repository's data. No tracked
// file changes. True when the line is there; false when `dir` is in no work
// tree, its repository leads out of an untrusted project, or the file
// cannot be written.
bool exclude_from_repository(const std::filesystem::path& dir, std::string_view name);

}  // namespace corvanta::agent::autopilot_git
