#pragma once
// What git says of a working tree, read as the Git screen shows it: the
// entries of one `git status --porcelain=v2 -z`, what git has in progress
// there, and, in a project not trusted, what its settings would have run
// that did not (and so could not be looked at).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/git_runner/git_runner.h"
#include "corvanta/protocol/git.h"

namespace corvanta::daemon::handlers::git {

struct GitContext;

// One entry of the index as the status names it.
struct IndexEntry {
  std::uint32_t mode = 0;
  std::string object;     // its object name's bytes
  std::string path;       // from the top of the work tree
  bool intended = false;  // only intended to be added (git add -N)
};

// The entries of one porcelain v2 listing (its paths from the top of the
// work tree), by area: an unmerged path once, of status "conflicted", with
// its sides in git's words; a changed path once for its staged side and
// once for its unstaged side; an untracked one. Counts are left 0.
// And the index entries of the files changed in the work tree (those of
// `unstaged`), with the mode and object name the index holds (an entry
// only intended to be added holds the empty file, which the status names
// with zeros); none when the status cannot tell one of them whole: a name
// the reading of git's output replaced, an odd record.
struct StatusListing {
  std::vector<protocol::ChangedFileEntry> unmerged, staged, unstaged, untracked;
  std::vector<protocol::FileNote> conflicts;
  std::optional<std::vector<IndexEntry>> worktree_entries = std::vector<IndexEntry>{};
};
StatusListing read_status(std::string_view z_text);

// What git has in progress in the working tree whose (own) git dir is
// `git_dir`, as git names it: "am", "rebase", "cherry-pick", "revert",
// "merge" (a MERGE_HEAD, or paths left unmerged with none of the others)
// or "bisect"; none when nothing is.
std::optional<std::string> in_progress(const std::filesystem::path& git_dir, bool unmerged_paths);

// The paths git left unmerged in the working tree of `dir` (of the
// repository the request opened).
std::vector<std::string> conflicted_files(const GitContext& ctx, const std::filesystem::path& dir);
std::vector<std::string> conflicted_files(const GitContext& ctx, const git_runner::Repository& repo);
// What git has in progress in the working tree of `dir` (in_progress).
std::optional<std::string> progress_in(const GitContext& ctx, const std::filesystem::path& dir);
std::optional<std::string> progress_in(const GitContext& ctx, const git_runner::Repository& repo);
// The words of a request that cannot go on while it is in progress: what
// it is and how git ends it ("a rebase is in progress: finish it with git
// rebase --continue or end it with git rebase --abort").
std::string progress_words(std::string_view what);

// What a project's settings have git run on its files that an untrusted
// run does not: the filter drivers and textconv drivers that name a
// program, whether it is a partial clone (a missing object is fetched
// through its promisor remote), and its submodules.
struct NotRun {
  std::set<std::string> filters, textconvs;
  bool partial_clone = false;
  std::vector<std::filesystem::path> submodules;
};
NotRun not_run_of(const git_runner::RunSettings& settings);

// The words for what an untrusted run could not do.
std::string filter_words(std::string_view driver);
std::string textconv_words(std::string_view driver);
std::string unfetched_words(std::string_view path);
std::string submodule_words(std::string_view path);

}  // namespace corvanta::daemon::handlers::git
