// The git helpers against real git repositories in temporary folders.

#include "corvanta/agent/autopilot_git/autopilot_git.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvanta/process/command.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/plain_git.h"

namespace corvanta::agent::autopilot_git {
namespace {

namespace fs = std::filesystem;

// Runs git with `dir` as its working folder, so `dir` must exist, and returns standard output
// untouched: a trailing newline stays and comparisons have to include it. A failing git throws
// with its error text, so a broken setup step ends the test before its checks run on a half-built
// repository.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  process::Command cmd{"git", std::move(args)};
  cmd.cwd = dir;
  auto r = testkit::run_plain(cmd);
  if (!r.status.success()) throw std::runtime_error("git failed: " + r.err);
  return r.out;
}

// Creates the parent folders first, so callers may name nested paths. The unnamed stream closes at
// the end of its statement, which puts the text on disk before a following `git add` reads it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Names the first branch explicitly, because git's default comes from the machine's configuration
// and the tests depend on main or master. The identity goes into the repository's own
// configuration, since a commit needs one. No commit is made here, so HEAD points at a branch that
// does not exist yet.
void init_repo(const fs::path& dir, const std::string& branch) {
  git(dir, {"init", "-q", "-b", branch});
  git(dir, {"config", "user.name", "Tester"});
  git(dir, {"config", "user.email", "tester@example.com"});
}

// The text must differ from what is committed: with nothing to commit git fails and the helper
// throws. The "--" keeps a name that begins with a dash from being read as an option.
void commit_file(const fs::path& dir, const std::string& name, const std::string& text, const std::string& msg) {
  write(dir / name, text);
  git(dir, {"add", "--", name});
  git(dir, {"commit", "-q", "-m", msg});
}

TEST(ValidateBranchName, RefusesByTheFirstRuleThatApplies) {
  // 255 bytes is the longest name accepted; the table also holds 256, so both sides of the limit
  // are checked.
  const std::string longest(255, 'a');
  // Several names break two rules, and the expected text fixes which one is reported. ".lock"
  // starts with a dot and also ends with ".lock", yet the dot rule answers. The name with a null
  // byte is built with an explicit length of 3, as a plain literal would end at "a" and be valid.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"task/fix-login", std::nullopt},
      {longest, std::nullopt},
      {"", "Empty branch name"},
      {std::string(256, 'a'), "Branch name too long (max 255 chars)"},
      {"-x", "Branch name must not start with '-'"},
      {".hidden", "Branch name must not start or end with '.'"},
      {".lock", "Branch name must not start or end with '.'"},
      {"task/", "Branch name must not end with '/'"},
      {"task.", "Branch name must not start or end with '.'"},
      {"a..b", "Branch name must not contain '..'"},
      {"topic.lock", "Branch name must not end with '.lock'"},
      {std::string("a\0b", 3), "Branch name contains null byte"},
      {"a b", "Branch name contains forbidden character: ' '"},
      {"a~1", "Branch name contains forbidden character: '~'"},
      {"a\tb", "Branch name contains forbidden character: '\\t'"},
      {"it's", "Branch name contains forbidden character: '\\''"},
      {"a\\b", "Branch name contains forbidden character: '\\\\'"},
      // the table's order decides, not the place in the name
      {"x~y;z", "Branch name contains forbidden character: ';'"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(validate_branch_name(name), expected) << name;
}

TEST(PathRuns, PathsGoInAsFewRunsAsTheLimitAllows) {
  const std::vector<std::string> head{"add", "--"};
  // each path costs its bytes, its NUL and a pointer
  const std::size_t cost = 1 + 1 + sizeof(char*);
  // `limit` counts the paths alone; the words of `head` are repeated in front of each run without
  // being charged to it.
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::size_t limit;
    std::vector<std::vector<std::string>> runs;
  };
  // With 8-byte pointers a one-letter path costs 1 + 1 + 8 = 10, so a limit of 20 splits five
  // paths into 2, 2 and 1. The 40-byte path costs 49 and can never fit, yet it is passed on in a
  // run of its own rather than dropped. It also closes the run before it, which keeps the paths in
  // order.
  const std::vector<Case> cases = {
      {"no paths, no run", {}, kPathArgumentBytes, {}},
      {"all in one", {"a", "b", "c"}, kPathArgumentBytes, {{"add", "--", "a", "b", "c"}}},
      {"two per run, in order",
       {"a", "b", "c", "d", "e"},
       2 * cost,
       {{"add", "--", "a", "b"}, {"add", "--", "c", "d"}, {"add", "--", "e"}}},
      {"a path over the limit alone",
       {"a", std::string(40, 'x'), "b"},
       2 * cost,
       {{"add", "--", "a"}, {"add", "--", std::string(40, 'x')}, {"add", "--", "b"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(path_runs(head, c.paths, c.limit), c.runs) << c.name;
  // ten thousand paths of 200 bytes stay under the limit in every run
  const std::vector<std::string> many(10000, std::string(200, 'p'));
  // Uses the default limit. With 8-byte pointers each path costs 200 + 1 + 8 = 209, so the 5017
  // paths of a full run take 1,048,553 bytes and the second run gets the remaining 4983.
  const auto runs = path_runs(head, many);
  std::size_t total = 0;
  for (const auto& run : runs) {
    // The head is checked first because the lines below subtract its two entries and count the
    // rest as paths.
    ASSERT_EQ(std::vector<std::string>(run.begin(), run.begin() + 2), head);
    EXPECT_LE((run.size() - 2) * (200 + 1 + sizeof(char*)), kPathArgumentBytes);
    total += run.size() - 2;
  }
  // The limit check alone would also pass if paths were lost between runs; the sum shows that none
  // were.
  EXPECT_EQ(total, many.size());
  EXPECT_EQ(runs.size(), 2u) << "5017 paths in each full run";
}

TEST(ChangedFileFromFields, RenamesAndCopiesCarryTheOldPath) {
  // The fields come in git's order of status, old path, new path. The digits after R or C are a
  // similarity score and do not change the status.
  auto r = changed_file_from_fields({"R100", "old.txt", "new.txt"});
  EXPECT_EQ(r.status, "renamed");
  EXPECT_EQ(r.path, "new.txt");
  EXPECT_EQ(r.old_path, "old.txt");
  auto m = changed_file_from_fields({"M", "a.txt"});
  EXPECT_EQ(m.status, "modified");
  EXPECT_EQ(m.path, "a.txt");
  EXPECT_FALSE(m.old_path);
  // An empty status falls back to "modified". A copy that carries one path uses it as the path, so
  // a short record does not read past its fields.
  EXPECT_EQ(changed_file_from_fields({"", "b"}).status, "modified");
  EXPECT_EQ(changed_file_from_fields({"C75", "x"}).path, "x");
}

TEST(AutopilotGit, RepositoryWithoutCommitsHasNoHeadAndNoBranchDiff) {
  testkit::TempDir dir;
  init_repo(dir.path(), "main");
  EXPECT_TRUE(is_git_repo(dir.path()));
  // The branch exists in name only, so there is no commit to resolve. The queries answer with an
  // empty optional and the diff with zero counts, not with an exception.
  EXPECT_FALSE(head_commit(dir.path()));
  EXPECT_FALSE(last_commit_info(dir.path(), "HEAD"));
  const auto diff = diff_against_main(dir.path(), "main");
  EXPECT_EQ(diff.lines_added, 0u);
  EXPECT_TRUE(diff.changed_files.empty());

  // A folder that was never initialised: here too each query reports absence, and the worktree
  // list is empty.
  testkit::TempDir plain;
  EXPECT_FALSE(is_git_repo(plain.path()));
  EXPECT_FALSE(head_commit(plain.path()));
  EXPECT_FALSE(current_branch(plain.path()));
  EXPECT_TRUE(list_worktrees(plain.path()).empty());
}

TEST(AutopilotGit, CommitInfoAndReferenceChecks) {
  testkit::TempDir dir;
  init_repo(dir.path(), "main");
  commit_file(dir.path(), "a.txt", "one\n", "first");
  commit_file(dir.path(), "a.txt", "two\n", "second subject");
  const auto head = head_commit(dir.path());
  ASSERT_TRUE(head);
  // The full hash, 40 hex digits; the worktree list below shortens it to 7.
  EXPECT_EQ(head->size(), 40u);
  auto info = last_commit_info(dir.path(), *head);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->hash, *head);
  EXPECT_EQ(info->subject, "second subject");
  EXPECT_EQ(info->author_email, "tester@example.com");
  // The argument was a bare hash, so the branch name cannot have been taken from it.
  EXPECT_EQ(info->branch, "main");
  // A revision such as HEAD~1 is accepted here, although validate_branch_name refuses '~'. The two
  // checks have different rules.
  EXPECT_EQ(last_commit_info(dir.path(), "HEAD~1")->subject, "first");
  // An option, shell text, a space, an overlong reference and an empty one end the same way as a
  // well-formed name that git cannot find: with no info.
  for (const std::string& bad : std::vector<std::string>{"-p", "HEAD; ls", "a b", std::string(257, 'a'), ""})
    EXPECT_FALSE(last_commit_info(dir.path(), bad)) << bad;
  EXPECT_FALSE(last_commit_info(dir.path(), "no-such-ref"));
}

TEST(AutopilotGit, WorktreesDetachedAheadUsageAndRemoval) {
  testkit::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  init_repo(repo, "main");
  commit_file(repo, "a.txt", "one\n", "base");
  // These two lie below the repository because remove_worktree_and_branch accepts no other place.
  // The detached one goes beside the repository, and is not removed here.
  const fs::path wt = repo / ".worktrees" / "wt";
  const fs::path two = repo / ".worktrees" / "two";
  git(repo, {"worktree", "add", "-q", "-b", "task/abc", "--", wt.string()});
  commit_file(wt, "b.txt", "1\n2\n3\n", "task work");
  git(repo, {"worktree", "add", "-q", "--detach", "--", (dir.path() / "det").string()});
  git(dir.path() / "det", {"checkout", "-q", "--detach", "HEAD"});
  // A detached HEAD has no branch, so the optional is empty, while the commit info is still found
  // and lacks just its branch. The worktree list shows the same state as an empty string.
  EXPECT_FALSE(current_branch(dir.path() / "det"));
  ASSERT_TRUE(last_commit_info(dir.path() / "det", "HEAD"));
  EXPECT_FALSE(last_commit_info(dir.path() / "det", "HEAD")->branch);

  // git lists the main worktree first, the others by their folder's name
  const auto list = list_worktrees(repo);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].branch, "main");
  EXPECT_TRUE(list[0].is_main);
  EXPECT_EQ(list[0].commit.size(), 7u);
  EXPECT_EQ(list[1].branch, "");  // detached
  EXPECT_FALSE(list[1].is_main);
  EXPECT_EQ(list[1].commit.size(), 7u);
  EXPECT_EQ(list[2].branch, "task/abc");
  EXPECT_FALSE(list[2].is_main);
  // The single commit "task work" is what the branch has beyond main.
  EXPECT_EQ(list[2].ahead, 1u);

  // a.txt comes from the shared base commit and so is not among the changes.
  const auto diff = diff_against_main(repo, "task/abc");
  EXPECT_EQ(diff.changed_files, std::vector<std::string>{"b.txt"});
  EXPECT_EQ(diff.lines_added, 3u);
  EXPECT_EQ(diff.lines_removed, 0u);

  // The main worktree is left out, so three listed worktrees give two entries and task/abc moves
  // from index 2 to index 1.
  auto usage = worktree_usage(repo);
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[1].branch, "task/abc");
  EXPECT_GT(usage[1].size_bytes, 0u);
  EXPECT_FALSE(usage[1].is_stale);
  // Staleness follows the modification time of the worktree folder: eight days old is stale and
  // six is not, so the cut-off lies between. Usage is read anew after each change of the time.
  // Creating files directly in the folder would renew that time, so the times are set after the
  // commit.
  const auto eight_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  fs::last_write_time(wt, eight_days_ago);
  EXPECT_TRUE(worktree_usage(repo)[1].is_stale);
  fs::last_write_time(wt, fs::file_time_type::clock::now() - std::chrono::hours(24 * 6));
  EXPECT_FALSE(worktree_usage(repo)[1].is_stale);

  // an uncommitted change keeps the worktree unless the caller forces it
  write(wt / "draft.txt", "unsaved\n");
  // The result is an error text, and an empty optional means success. Only the prefix is compared
  // because the rest is git's own wording.
  auto refused = remove_worktree_and_branch(repo, wt, "task/abc");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("git worktree remove failed: ")) << *refused;
  EXPECT_TRUE(fs::exists(wt / "draft.txt"));
  EXPECT_EQ(remove_worktree_and_branch(repo, wt, "task/abc", true), std::nullopt);
  EXPECT_FALSE(fs::exists(wt));
  // Empty output means the branch went together with its worktree.
  EXPECT_EQ(git(repo, {"branch", "--list", "task/abc"}), "");

  // a branch that cannot be deleted is reported after the worktree went
  git(repo, {"worktree", "add", "-q", "-b", "task/two", "--", two.string()});
  // The worktree is on task/two but the call names task/other, which does not exist. The folder is
  // removed first and is not restored when deleting the branch fails.
  auto no_branch = remove_worktree_and_branch(repo, two, "task/other");
  ASSERT_TRUE(no_branch);
  EXPECT_TRUE(no_branch->starts_with("git branch -D failed: ")) << *no_branch;
  EXPECT_FALSE(fs::exists(two));
  // The folder is already gone, yet the error is about the name: the branch name is checked before
  // the worktree is looked at.
  EXPECT_EQ(remove_worktree_and_branch(repo, two, "-x"), "Invalid branch name: -x");

  // a worktree that does not resolve below the repository is never removed,
  // not even forced, nor through a link inside the repository
  const fs::path out = dir.path() / "out";
  git(repo, {"worktree", "add", "-q", "-b", "task/out", "--", out.string()});
  fs::create_symlink(out, repo / ".worktrees" / "ln");
  // The link's own path is below the repository but leads to `out`, so a comparison of the path
  // text alone would accept it. The message quotes the path as it was passed, not where it leads.
  for (const fs::path& p : {out, repo / ".worktrees" / "ln"}) {
    EXPECT_EQ(remove_worktree_and_branch(repo, p, "task/out", true),
              "Refusing to remove " + p.string() + ": it is not a folder below the repository");
  }
  EXPECT_TRUE(fs::exists(out / "a.txt"));
  // The "+" is git's mark for a branch checked out in another worktree, so both the branch and its
  // worktree entry survived.
  EXPECT_EQ(git(repo, {"branch", "--list", "task/out"}), "+ task/out\n");
}

TEST(AutopilotGit, ReadsNamesAsTheyAreAndRunsNoProgramOfTheRepository) {
  testkit::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  init_repo(repo, "main");
  commit_file(repo, "a.txt", "one\n", "base");
  // By default git prints non-ASCII bytes and tabs in names as quoted escapes, and a tab also
  // separates the columns of its diff statistics. These two names come out right only if neither
  // gets in the way.
  git(repo, {"checkout", "-q", "-b", "task/names"});
  commit_file(repo, "gr\u00fc\u00dfe.txt", "1\n", "umlauts");
  commit_file(repo, "tab\there.txt", "1\n2\n", "tab");
  git(repo, {"checkout", "-q", "main"});
  // programs the repository's configuration names, each leaving a marker
  const fs::path marker = dir.path() / "ran";
  // Git can run the first program when it looks for changed files and the second when it produces
  // a diff. Each appends its key to the marker, whose content then tells which one ran.
  for (const std::string key : {"core.fsmonitor", "diff.external"}) {
    const fs::path program = dir.path() / key;
    write(program, "#!/bin/sh\necho " + key + " >> '" + marker.string() + "'\nexit 1\n");
    fs::permissions(program, fs::perms::owner_all);
    git(repo, {"config", key, program.string()});
  }
  // a signed commit whose signature the log would check with the
  // repository's own signing program
  const fs::path signer = dir.path() / "gpg";
  // Stands in for gpg well enough that git accepts the signature: it drains its input, reports
  // SIG_CREATED on standard error and prints a signature block on standard output.
  write(signer, "#!/bin/sh\necho gpg >> '" + marker.string() +
                    "'\ncat >/dev/null\necho '[GNUPG:] SIG_CREATED ' >&2\n"
                    "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nabc\\n-----END PGP SIGNATURE-----\\n'\n");
  fs::permissions(signer, fs::perms::owner_all);
  git(repo, {"config", "gpg.program", signer.string()});
  git(repo, {"-c", "commit.gpgSign=true", "commit", "-q", "--allow-empty", "-m", "signed"});
  // Signing has just run the fake gpg, so the marker exists. It has to go after the signed commit
  // and before the helpers run, or the last check would see the setup's own trace.
  fs::remove(marker);
  git(repo, {"config", "log.showSignature", "true"});

  EXPECT_TRUE(is_git_repo(repo));
  EXPECT_EQ(current_branch(repo), "main");
  EXPECT_TRUE(head_commit(repo));
  const auto info = last_commit_info(repo, "main");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->subject, "signed");
  EXPECT_EQ(list_worktrees(repo).size(), 1u);
  // main has moved on since the branch was cut, but by an empty commit, so the diff still holds
  // just the two files, with 1 + 2 added lines.
  const auto diff = diff_against_main(repo, "task/names");
  EXPECT_EQ(diff.changed_files, (std::vector<std::string>{"gr\u00fc\u00dfe.txt", "tab\there.txt"}));
  EXPECT_EQ(diff.lines_added, 3u);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(AutopilotGit, MasterIsTheBaseWhenThereIsNoMain) {
  testkit::TempDir dir;
  init_repo(dir.path(), "master");
  commit_file(dir.path(), "a.txt", "1\n2\n", "base");
  git(dir.path(), {"checkout", "-q", "-b", "feature/x"});
  commit_file(dir.path(), "a.txt", "1\n", "cut");
  // The explicit length keeps the null bytes, which make git treat the file as binary and report
  // "-" instead of line counts.
  write(dir.path() / "img.bin", std::string("\0\1\2\0", 4));
  git(dir.path(), {"add", "img.bin"});
  git(dir.path(), {"commit", "-q", "-m", "binary"});
  const auto diff = diff_against_main(dir.path(), "feature/x");
  EXPECT_EQ(diff.changed_files, (std::vector<std::string>{"a.txt", "img.bin"}));
  EXPECT_EQ(diff.lines_added, 0u);  // the binary's "-" counts nothing
  EXPECT_EQ(diff.lines_removed, 1u);
  // One commit cut a line and one added the image, both counted from master.
  EXPECT_EQ(commits_ahead(dir.path(), "feature/x"), 2u);
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The excludes go to the repository the folder truly is: its own .git, the
// main repository of a linked worktree, a submodule's data; never to another
// repository that a planted .git file names.
TEST(ExcludeFromRepository, WritesOnlyToTheFoldersOwnRepository) {
  testkit::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  init_repo(repo, "main");
  commit_file(repo, "a.txt", "one\n", "base");

  ASSERT_TRUE(exclude_from_repository(repo, ".corvanta"));
  ASSERT_TRUE(exclude_from_repository(repo, ".corvanta"));  // once only
  EXPECT_EQ(read_text(repo / ".git" / "info" / "exclude").find("/.corvanta/"),
            read_text(repo / ".git" / "info" / "exclude").rfind("/.corvanta/"));

  const fs::path wt = dir.path() / "linked";
  // A linked worktree has no exclude file of its own; git reads the one of the main repository, so
  // that is where the entry must appear.
  git(repo, {"worktree", "add", "-q", "--detach", "--", wt.string()});
  ASSERT_TRUE(exclude_from_repository(wt, ".tools"));
  // In git's pattern syntax the leading slash ties the entry to the top folder and the trailing
  // one limits it to folders.
  EXPECT_NE(read_text(repo / ".git" / "info" / "exclude").find("/.tools/"), std::string::npos);

  const fs::path outer = dir.path() / "outer";
  fs::create_directories(outer);
  init_repo(outer, "main");
  commit_file(outer, "o.txt", "o\n", "base");
  // Git refuses local paths as submodule sources by default, so the file protocol is allowed for
  // this one command. The submodule's .git is a file that leads to .git/modules/sub of the outer
  // repository.
  git(outer, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", repo.string(), "sub"});
  ASSERT_TRUE(exclude_from_repository(outer / "sub", ".corvanta"));
  EXPECT_NE(read_text(outer / ".git" / "modules" / "sub" / "info" / "exclude").find("/.corvanta/"), std::string::npos);

  // a downloaded folder whose .git file names another repository
  const fs::path other = dir.path() / "other";
  fs::create_directories(other);
  init_repo(other, "main");
  // With the info folder gone, a write to this repository would have to create it again, so its
  // absence afterwards is the proof.
  fs::remove_all(other / ".git" / "info");
  const fs::path planted = dir.path() / "planted";
  write(planted / ".git", "gitdir: " + (other / ".git").string() + "\n");
  EXPECT_FALSE(exclude_from_repository(planted, ".corvanta"));
  EXPECT_FALSE(fs::exists(other / ".git" / "info"));
  // and a worktree entry of another repository, named by a planted file
  const fs::path named = dir.path() / "named";
  // The entry is real, but it belongs to the folder "linked" and not to this one. Following the
  // .git file in one direction is therefore not enough to accept it.
  write(named / ".git", "gitdir: " + (repo / ".git" / "worktrees" / "linked").string() + "\n");
  // Earlier steps have already filled this exclude file, so the whole text is compared before and
  // after.
  const std::string before = read_text(repo / ".git" / "info" / "exclude");
  EXPECT_FALSE(exclude_from_repository(named, ".other"));
  EXPECT_EQ(read_text(repo / ".git" / "info" / "exclude"), before);
}

TEST(FolderSize, CountsFilesAndLinksNotFolders) {
  testkit::TempDir dir;
  write(dir.path() / "a", "12345");
  write(dir.path() / "sub/b", "123");
  fs::create_symlink("/etc", dir.path() / "link");
  // 5 bytes of "a" and 3 of "sub/b" make the 8. The folder "sub" adds nothing, which keeps the sum
  // independent of how a file system sizes folders.
  EXPECT_EQ(folder_size(dir.path()), 8u + 4u);  // the link counts its own size: "/etc"
  EXPECT_EQ(folder_size(dir.path() / "missing"), 0u);
}

}  // namespace
}  // namespace corvanta::agent::autopilot_git
