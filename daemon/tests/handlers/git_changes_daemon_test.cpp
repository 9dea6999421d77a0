// Change requests judged by what the repository holds afterwards, and
// git's rarer states told as git tells them: through the real daemon
// program and a real WebSocket client, on real repositories.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "corvanta/process/command.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/git.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/plain_git.h"

namespace corvanta::daemon::handlers::git {
namespace {

namespace fs = std::filesystem;
using protocol::ResponseKind;
using testkit::Daemon;
using testkit::TempDir;
using testkit::WsClient;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testkit::commit_file;
using testkit::init_repo;
using testkit::run_git;

void write(const fs::path& p, const std::string& text) { testkit::write_file(p, text); }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void hook(const fs::path& repo, const std::string& name, const std::string& body) {
  const fs::path p = repo / ".git" / "hooks" / name;
  write(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

std::string q(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

const protocol::WsResponse& response(const protocol::WsMessage& m) { return std::get<protocol::WsResponse>(m.payload); }

std::string answer(const protocol::WsResponse& r) {
  if (const auto* e = r.get_if<protocol::ErrorData>()) return std::to_string(e->code) + " " + e->message;
  if (const auto* m = r.get_if<protocol::MessageData>()) return "Ok " + m->message;
  return std::string(protocol::response_variant_name(r.kind));
}

class GitChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = std::make_unique<Daemon>(Daemon::Options{});
    ws = daemon->authenticated();
  }
  protocol::WsResponse ask(const std::string& kind, const std::string& data) {
    return response(daemon->request(*ws, "r" + std::to_string(++n), kind, data));
  }
  template <ResponseKind K>
  auto ask_for(const std::string& kind, const std::string& data) {
    auto r = ask(kind, data);
    const auto* rec = protocol::record_of<K>(r);
    if (rec == nullptr) throw std::runtime_error(kind + " answered " + answer(r));
    return *rec;
  }
  static std::string pp(const fs::path& p) { return "{\"project_path\":" + q(p.string()); }
  void trust(const fs::path& repo) {
    ASSERT_EQ(
        answer(ask("CreateProject", "{\"name\":\"p" + std::to_string(++n) + "\",\"path\":" + q(repo.string()) + "}")),
        "ProjectCreated");
    ASSERT_EQ(ask_for<ResponseKind::ProjectTrust>("SetProjectTrust", pp(repo) + ",\"trusted\":true}").trusted, true);
  }
  // A blobless clone of a served repository whose last commit was taken
  // back (reset --soft): its change is staged, the commit before it was
  // never fetched.
  fs::path partial_clone() {
    const fs::path origin = work / "origin";
    init_repo(origin);
    commit_file(origin, "f.txt", "one\ntwo\n", "base");
    commit_file(origin, "f.txt", "one\nTWO\nthree\n", "change");
    run_git(origin, {"config", "uploadpack.allowFilter", "true"});
    const fs::path clone = work / "clone";
    run_git(work.path(), {"clone", "-q", "--filter=blob:none", "file://" + origin.string(), clone.string()});
    run_git(clone, {"config", "user.name", "Tester"});
    run_git(clone, {"config", "user.email", "tester@example.com"});
    run_git(clone, {"reset", "-q", "--soft", "HEAD~1"});
    return clone;
  }

  TempDir work;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<WsClient> ws;
  int n = 0;
};

// git made the commit and then failed fetching for its summary: the answer
// is the commit, and the index is the one the commit was made from.
TEST_F(GitChanges, ACommitGitMadeIsAnsweredAsMadeAndItsIndexStays) {
  const fs::path clone = partial_clone();
  const std::string before = run_git(clone, {"rev-parse", "HEAD"});
  const auto r = ask("CommitChanges", pp(clone) + ",\"message\":\"again\"}");
  const auto* made = protocol::record_of<ResponseKind::CommitResult>(r);
  ASSERT_NE(made, nullptr) << answer(r);
  const std::string head = run_git(clone, {"rev-parse", "HEAD"});
  EXPECT_NE(head, before);
  EXPECT_EQ(made->hash + "\n", head);
  EXPECT_EQ(made->branch, "main");
  EXPECT_EQ(run_git(clone, {"log", "-1", "--format=%s"}), "again\n");
  // nothing staged against the new commit: not its reverse
  EXPECT_EQ(run_git(clone, {"diff-index", "--cached", "--name-only", "HEAD"}), "");
  EXPECT_EQ(read(clone / "f.txt"), "one\nTWO\nthree\n");
}

// The index a failed commit puts back is the one of the repository it
// began in: a hook that swaps .git for a link to another repository leads
// the putting back nowhere (that one keeps its index).
TEST_F(GitChanges, AFailedCommitPutsNoIndexBackThroughASwappedGitFolder) {
  const fs::path other = work / "other";
  init_repo(other);
  write(other / "o.txt", "other\n");
  run_git(other, {"add", "--", "o.txt"});
  const std::string other_index = read(other / ".git" / "index");
  ASSERT_FALSE(other_index.empty());
  const fs::path repo = work / "repo";
  init_repo(repo);
  ASSERT_FALSE(fs::exists(repo / ".git" / "index"));
  write(repo / "a.txt", "a\n");
  hook(repo, "pre-commit", "mv .git .git-moved && ln -s " + (other / ".git").string() + " .git\nexit 1\n");
  trust(repo);
  EXPECT_THAT(answer(ask("CommitChanges", pp(repo) + ",\"message\":\"one\"}")), Not(StartsWith("CommitResult")));
  ASSERT_TRUE(fs::is_symlink(repo / ".git"));
  EXPECT_EQ(read(other / ".git" / "index"), other_index);
}

// A discard whose committed version an untrusted partial clone lacks is
// refused before anything changes; the file keeps its bytes.
TEST_F(GitChanges, ADiscardNeverEmptiesAFileWhoseCommittedVersionIsNotHere) {
  const fs::path clone = partial_clone();
  write(clone / "f.txt", "edited\n");
  const std::string index = read(clone / ".git" / "index");
  const std::string head = run_git(clone, {"rev-parse", "HEAD"});
  const std::string got = answer(ask("DiscardFiles", pp(clone) + ",\"paths\":[\"f.txt\"]}"));
  EXPECT_THAT(got, StartsWith("409 Nothing was discarded: the committed version of f.txt is not here yet"));
  EXPECT_THAT(got, HasSubstr("trust this project"));
  EXPECT_EQ(read(clone / "f.txt"), "edited\n");
  EXPECT_EQ(read(clone / ".git" / "index"), index);
  EXPECT_EQ(run_git(clone, {"rev-parse", "HEAD"}), head);
  // trusted, plain git fetches it and the file goes back to it
  trust(clone);
  EXPECT_EQ(answer(ask("DiscardFiles", pp(clone) + ",\"paths\":[\"f.txt\"]}")), "FilesDiscarded");
  EXPECT_EQ(read(clone / "f.txt"), "one\ntwo\n");
}

// Untrusted, a changed file that a filter of the settings would have read
// is told as not known, wherever its attribute comes from: a
// .gitattributes in its own folder or one above it, one the index holds
// where the work tree has none, the repository's info/attributes, the
// user's attributes file. A file no attributes file names is counted, with
// nothing said. Each is listed twice: the second listing reads early what
// the first found changed.
TEST_F(GitChanges, AFileAFilterWouldReadIsToldWhereverItsAttributeComesFrom) {
  const fs::path repo = work / "repo";
  init_repo(repo);
  run_git(repo, {"config", "filter.keep.clean", "cat"});
  commit_file(repo, "sub/deep/a.txt", "1\n", "base");
  write(repo / "sub/deep/a.txt", "1\n2\n");
  const fs::path home = daemon->home().path();
  const std::string rule = "*.txt filter=keep\n";
  struct Source {
    std::string name;
    std::function<void()> put, take;
  };
  const std::vector<Source> sources = {
      {"none", [] {}, [] {}},
      {"its folder", [&] { write(repo / "sub/deep/.gitattributes", rule); },
       [&] { fs::remove(repo / "sub/deep/.gitattributes"); }},
      {"a folder above", [&] { write(repo / "sub/.gitattributes", rule); },
       [&] { fs::remove(repo / "sub/.gitattributes"); }},
      {"the index",
       [&] {
         write(repo / ".gitattributes", rule);
         run_git(repo, {"add", ".gitattributes"});
         fs::remove(repo / ".gitattributes");
       },
       [&] {
         run_git(repo, {"rm", "-q", "--cached", ".gitattributes"});
       }},
      {"info/attributes", [&] { write(repo / ".git/info/attributes", rule); },
       [&] { fs::remove(repo / ".git/info/attributes"); }},
      {"the user's attributes file",
       [&] {
         write(home / "attributes", rule);
         write(home / ".gitconfig", "[core]\n\tattributesFile = " + (home / "attributes").string() + "\n");
       },
       [&] {
         fs::remove(home / "attributes");
         fs::remove(home / ".gitconfig");
       }},
      // git reads a relative one from the top of the work tree, wherever
      // it runs
      {"a relative attributes file",
       [&] {
         write(repo / "attrs", rule);
         write(home / ".gitconfig", "[core]\n\tattributesFile = attrs\n");
       },
       [&] {
         fs::remove(repo / "attrs");
         fs::remove(home / ".gitconfig");
       }},
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    source.put();
    const bool filtered = source.name != "none";
    for (int round = 0; round < 2; ++round) {
      const auto list = ask_for<ResponseKind::ChangedFileList>("ListChangedFiles", pp(repo) + "}");
      const auto a = std::find_if(list.files.begin(), list.files.end(),
                                  [](const auto& f) { return f.path == "sub/deep/a.txt" && f.area == "unstaged"; });
      ASSERT_NE(a, list.files.end());
      EXPECT_EQ(a->lines_added, filtered ? 0u : 1u);
      EXPECT_EQ(list.unknown.has_value(), filtered);
      if (filtered && list.unknown) {
        ASSERT_EQ(list.unknown->size(), 1u);
        EXPECT_EQ(list.unknown->front().path, "sub/deep/a.txt");
        EXPECT_THAT(list.unknown->front().words, HasSubstr("The filter keep did not run"));
      }
      const auto diff = ask_for<ResponseKind::FileDiffResult>(
          "GetFileDiff", pp(repo / "sub") + ",\"file_path\":\"deep/a.txt\",\"staged\":false}");
      EXPECT_THAT(diff.diff, HasSubstr("\n+2\n"));
      EXPECT_EQ(diff.filter_not_run.has_value(), filtered);
    }
    source.take();
  }
}

// A checkout that fails part way (the user's smudge filter fails, and git
// has taken the file away by then): the file is written back as it was.
TEST_F(GitChanges, ADiscardThatFailsWritesTheFileBackAsItWas) {
  const fs::path repo = work / "repo";
  init_repo(repo);
  write(daemon->home().path() / ".gitconfig",
        "[filter \"broken\"]\n\tclean = cat\n\tsmudge = false\n\trequired = true\n");
  write(repo / ".gitattributes", "*.dat filter=broken\n");
  write(repo / "f.dat", "one\n");
  write(repo / "d" / "g.dat", "two\n");
  run_git(repo, {"-c", "filter.broken.clean=cat", "add", "."});
  run_git(repo, {"commit", "-q", "-m", "base"});
  write(repo / "f.dat", "edited\n");
  write(repo / "d" / "g.dat", "edited too\n");
  trust(repo);
  const std::string index = read(repo / ".git" / "index");
  // a file, and a folder whose file it writes
  for (const char* paths : {R"(["f.dat"])", R"(["d"])"}) {
    const std::string got = answer(ask("DiscardFiles", pp(repo) + ",\"paths\":" + paths + "}"));
    EXPECT_THAT(got, StartsWith("500 git checkout: ")) << paths;
    EXPECT_THAT(got, HasSubstr("smudge filter broken failed")) << paths;
    EXPECT_EQ(read(repo / "f.dat"), "edited\n") << paths;
    EXPECT_EQ(read(repo / "d" / "g.dat"), "edited too\n") << paths;
    EXPECT_EQ(read(repo / ".git" / "index"), index) << paths;
  }
}

// An index put back after a refused change keeps its times: git trusts
// an entry's stat data only when it is older than the index, so a file
// changed in the second its entry was written (same size, same time)
// is still seen as changed afterwards, as plain git sees it.
TEST_F(GitChanges, AnIndexPutBackStillShowsAFileChangedInTheSameSecond) {
  const fs::path repo = work / "repo";
  init_repo(repo);
  write(repo / ".gitattributes", "*.dat filter=mine\n");
  const auto then = fs::file_time_type::clock::now() - std::chrono::seconds(100);
  write(repo / "a.dat", "one\n");
  fs::last_write_time(repo / "a.dat", then);
  run_git(repo, {"add", "."});
  run_git(repo, {"commit", "-q", "-m", "base"});
  write(repo / "a.dat", "two\n");
  fs::last_write_time(repo / "a.dat", then);
  fs::last_write_time(repo / ".git" / "index", then);
  ASSERT_EQ(run_git(repo, {"diff", "--name-only"}), "a.dat\n");
  // the user's filter makes the stage one an untrusted project may not do
  write(daemon->home().path() / ".gitconfig", "[filter \"mine\"]\n\tclean = cat\n");
  EXPECT_THAT(answer(ask("StageFiles", pp(repo) + ",\"paths\":[\"a.dat\"]}")), StartsWith("403 This change needs "));
  EXPECT_EQ(fs::last_write_time(repo / ".git" / "index"), then);
  EXPECT_EQ(run_git(repo, {"diff", "--name-only"}), "a.dat\n");
}

// A change that fails while another git holds the index's lock leaves
// that writer's index and lock alone.
TEST_F(GitChanges, AFailedChangeLeavesAnIndexAnotherGitHoldsAlone) {
  const fs::path repo = work / "repo";
  init_repo(repo);
  commit_file(repo, "a.txt", "a\n", "base");
  write(repo / "a.txt", "changed\n");
  const std::string index = read(repo / ".git" / "index");
  write(repo / ".git" / "index.lock", "another writer's index");
  const std::string got = answer(ask("StageFiles", pp(repo) + ",\"paths\":[\"a.txt\"]}"));
  EXPECT_THAT(got, StartsWith("500 git add: "));
  EXPECT_THAT(got, HasSubstr("index.lock"));
  EXPECT_THAT(got, HasSubstr("the index is as git left it"));
  EXPECT_EQ(read(repo / ".git" / "index.lock"), "another writer's index");
  EXPECT_EQ(read(repo / ".git" / "index"), index);
}

// Paths past one command line's limit are staged in several runs: what a
// later run would need of the user's programs is refused before the first
// one stages anything.
TEST_F(GitChanges, AStageOfManyCommandLinesIsRefusedBeforeAnyRuns) {
  const fs::path repo = work / "repo";
  init_repo(repo);
  write(repo / ".gitattributes", "*.dat filter=mine\n");
  commit_file(repo, "base.md", "base\n", "base");
  write(daemon->home().path() / ".gitconfig", "[filter \"mine\"]\n\tclean = cat\n");
  std::string paths = "[";
  for (std::size_t i = 0; i < 12000; ++i) {
    const std::string name = std::to_string(i) + std::string(200, 'n') + ".txt";
    std::ofstream(repo / name) << "x\n";
    paths += (i ? ",\"" : "\"") + name + "\"";
  }
  write(repo / "z.dat", "z\n");
  paths += ",\"z.dat\"]";
  const std::string index = read(repo / ".git" / "index");
  const std::string got = answer(ask("StageFiles", pp(repo) + ",\"paths\":" + paths + "}"));
  EXPECT_THAT(got, StartsWith("403 This change needs "));
  EXPECT_THAT(got, HasSubstr("filter.mine.clean"));
  EXPECT_EQ(read(repo / ".git" / "index"), index);
  EXPECT_EQ(run_git(repo, {"diff", "--cached", "--name-only"}), "");
}

// A hook that refuses a merge's commit (plain: pre-merge-commit; squash:
// pre-commit) leaves the main working tree as before, with the hook's
// words; with the hook gone the same request merges.
TEST_F(GitChanges, AMergeItsHookRefusesLeavesTheMainTreeAsItWas) {
  struct Case {
    const char* strategy;
    const char* hook;
  };
  for (const Case c : {Case{"merge", "pre-merge-commit"}, Case{"squash", "pre-commit"}}) {
    SCOPED_TRACE(c.strategy);
    const fs::path repo = work / c.strategy;
    init_repo(repo);
    commit_file(repo, "a.txt", "a\n", "base");
    write(repo / "local.txt", "not staged\n");
    trust(repo);
    const auto made = ask_for<ResponseKind::WorktreeCreated>("CreateTaskWorktree",
                                                             pp(repo) + ",\"task_id\":\"t\",\"task_title\":\"T\"}");
    commit_file(made.worktree_path, "b.txt", "b\n", "work");
    commit_file(repo, "c.txt", "c\n", "main moved on");
    hook(repo, c.hook, "echo 'lint: b.txt is not formatted' >&2\nexit 1\n");
    const std::string head = run_git(repo, {"rev-parse", "HEAD"});
    const std::string status = run_git(repo, {"status", "--porcelain"});
    const std::string merge = pp(repo) + ",\"branch_name\":\"task/t\",\"worktree_path\":" + q(made.worktree_path) +
                              ",\"commit_message\":\"m\",\"strategy\":\"" + c.strategy + "\"}";
    const auto refused = ask_for<ResponseKind::WorktreeMerged>("MergeWorktree", merge);
    EXPECT_EQ(refused.commit_hash, "");
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_THAT(*refused.error, HasSubstr("lint: b.txt is not formatted"));
    EXPECT_THAT(*refused.error, HasSubstr("Nothing was merged"));
    EXPECT_EQ(run_git(repo, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(run_git(repo, {"status", "--porcelain"}), status);
    EXPECT_FALSE(fs::exists(repo / ".git" / "MERGE_HEAD"));
    EXPECT_FALSE(fs::exists(repo / "b.txt"));
    EXPECT_EQ(read(repo / "local.txt"), "not staged\n");
    EXPECT_TRUE(fs::exists(made.worktree_path));

    fs::remove(repo / ".git" / "hooks" / c.hook);
    const auto merged = ask_for<ResponseKind::WorktreeMerged>("MergeWorktree", merge);
    EXPECT_EQ(merged.error, std::nullopt);
    EXPECT_EQ(merged.commit_hash + "\n", run_git(repo, {"rev-parse", "HEAD"}));
    EXPECT_EQ(read(repo / "b.txt"), "b\n");
  }
}

// A task worktree is judged by what git left: one made before its
// post-checkout hook failed is the task's, with the hook's words; a
// checkout that failed leaves no branch behind, so that a retry is made.
TEST_F(GitChanges, ATaskWorktreeIsJudgedByWhatGitLeft) {
  const fs::path repo = work / "repo";
  init_repo(repo);
  commit_file(repo, "a.txt", "a\n", "base");
  trust(repo);
  hook(repo, "post-checkout", "echo 'checkout hook: no node here' >&2\nexit 3\n");
  const auto made = ask_for<ResponseKind::WorktreeCreated>("CreateTaskWorktree",
                                                           pp(repo) + ",\"task_id\":\"h\",\"task_title\":\"T\"}");
  ASSERT_TRUE(made.warning.has_value());
  EXPECT_THAT(*made.warning, HasSubstr("checkout hook: no node here"));
  EXPECT_THAT(run_git(repo, {"worktree", "list", "--porcelain"}), HasSubstr("branch refs/heads/task/h"));
  fs::remove(repo / ".git" / "hooks" / "post-checkout");

  // the user's smudge filter fails for a.dat: nothing is left
  write(daemon->home().path() / ".gitconfig",
        "[filter \"broken\"]\n\tclean = cat\n\tsmudge = false\n\trequired = true\n");
  write(repo / ".gitattributes", "*.dat filter=broken\n");
  write(repo / "f.dat", "one\n");
  run_git(repo, {"-c", "filter.broken.clean=cat", "add", "."});
  run_git(repo, {"commit", "-q", "-m", "dat"});
  const std::string create = pp(repo) + ",\"task_id\":\"f\",\"task_title\":\"T\"}";
  EXPECT_THAT(answer(ask("CreateTaskWorktree", create)), StartsWith("500 git worktree add failed: "));
  EXPECT_EQ(run_git(repo, {"branch", "--list", "task/f"}), "");
  fs::remove(daemon->home().path() / ".gitconfig");
  write(daemon->home().path() / ".gitconfig", "[filter \"broken\"]\n\tclean = cat\n\tsmudge = cat\n");
  const auto retried = ask_for<ResponseKind::WorktreeCreated>("CreateTaskWorktree", create);
  EXPECT_EQ(retried.warning, std::nullopt);
  EXPECT_EQ(read(fs::path(retried.worktree_path) / "f.dat"), "one\n");
}

// "git am" stopped on a conflict and a bisect are told as git tells them,
// each with git's own way out.
TEST_F(GitChanges, AnAmAndABisectAreToldWithTheirWaysOut) {
  const fs::path repo = work / "am";
  init_repo(repo);
  commit_file(repo, "c.txt", "base\n", "base");
  run_git(repo, {"checkout", "-q", "-b", "side"});
  commit_file(repo, "c.txt", "side\n", "side");
  const std::string patch = run_git(repo, {"format-patch", "-1", "--stdout"});
  run_git(repo, {"checkout", "-q", "main"});
  commit_file(repo, "c.txt", "main\n", "main");
  write(work / "p.patch", patch);
  (void)run_git(repo, {"am", "-3", (work / "p.patch").string()}, false);
  ASSERT_THAT(run_git(repo, {"status"}), HasSubstr("You are in the middle of an am session"));
  const auto list = ask_for<ResponseKind::WorktreeList>("ListProjectWorktrees", pp(repo) + "}");
  EXPECT_EQ(list.in_progress, "am");
  const std::string commit = answer(ask("CommitChanges", pp(repo) + ",\"message\":\"m\"}"));
  EXPECT_THAT(commit, HasSubstr("git am --continue"));
  EXPECT_THAT(commit, HasSubstr("git am --abort"));
  EXPECT_THAT(commit, Not(HasSubstr("rebase")));
  const std::string abort = answer(ask("AbortMerge", pp(repo) + "}"));
  EXPECT_THAT(abort, HasSubstr("git am --abort"));
  EXPECT_THAT(abort, Not(HasSubstr("rebase")));
  EXPECT_THAT(run_git(repo, {"status"}), HasSubstr("You are in the middle of an am session"));
  run_git(repo, {"am", "--abort"});

  run_git(repo, {"bisect", "start", "HEAD", "HEAD~1"});
  ASSERT_THAT(run_git(repo, {"status"}), HasSubstr("You are currently bisecting"));
  EXPECT_EQ(ask_for<ResponseKind::WorktreeList>("ListProjectWorktrees", pp(repo) + "}").in_progress, "bisect");
  EXPECT_EQ(
      ask_for<ResponseKind::GitStatsResult>("GetGitStats", "{\"project_id\":\"p\",\"path\":" + q(repo.string()) + "}")
          .in_progress,
      "bisect");
  EXPECT_THAT(answer(ask("AbortMerge", pp(repo) + "}")), HasSubstr("git bisect reset"));
}

// An untrusted project: a submodule moved to a new commit is committed as
// plain git commits it, and the totals count it as git does.
TEST_F(GitChanges, AnUntrustedSubmodulesNewCommitIsCommittedAndCounted) {
  const fs::path lib = work / "lib", repo = work / "repo";
  init_repo(lib);
  commit_file(lib, "l.txt", "l\n", "l");
  init_repo(repo);
  commit_file(repo, "a.txt", "a\n", "base");
  run_git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
  run_git(repo, {"commit", "-q", "-m", "sub"});
  run_git(repo / "lib", {"config", "user.name", "Tester"});
  run_git(repo / "lib", {"config", "user.email", "tester@example.com"});
  commit_file(repo / "lib", "l.txt", "moved\n", "moved");
  ASSERT_EQ(run_git(repo, {"diff", "--numstat", "HEAD"}), "1\t1\tlib\n");
  const auto stats =
      ask_for<ResponseKind::GitStatsResult>("GetGitStats", "{\"project_id\":\"p\",\"path\":" + q(repo.string()) + "}");
  EXPECT_EQ(stats.lines_added, 1u);
  EXPECT_EQ(stats.lines_removed, 1u);
  const auto done = ask_for<ResponseKind::CommitResult>("CommitChanges", pp(repo) + ",\"message\":\"bump\"}");
  EXPECT_EQ(done.hash + "\n", run_git(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(run_git(repo, {"diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD"}), "lib\n");
}

// Untrusted totals of a partial clone that cannot fetch say what was not
// counted, never 0/0 as if nothing changed.
TEST_F(GitChanges, UntrustedTotalsSayWhatWasNotCounted) {
  const fs::path clone = partial_clone();
  const auto stats =
      ask_for<ResponseKind::GitStatsResult>("GetGitStats", "{\"project_id\":\"p\",\"path\":" + q(clone.string()) + "}");
  ASSERT_TRUE(stats.notes.has_value());
  EXPECT_THAT(*stats.notes, Contains(HasSubstr("were not counted")));
  trust(clone);
  const auto fetched =
      ask_for<ResponseKind::GitStatsResult>("GetGitStats", "{\"project_id\":\"p\",\"path\":" + q(clone.string()) + "}");
  EXPECT_EQ(fetched.lines_added, 2u);
  EXPECT_EQ(fetched.lines_removed, 1u);
  EXPECT_EQ(fetched.notes, std::nullopt);

  // a file the user's large-file filter stores (a stand-in that stores
  // capitals) is left out of the totals, and said; the others are counted
  const fs::path repo = work / "filtered";
  init_repo(repo);
  write(daemon->home().path() / ".gitconfig", "[filter \"big\"]\n\tclean = tr a-z A-Z\n\tsmudge = tr A-Z a-z\n");
  write(repo / ".gitattributes", "*.big filter=big\n");
  write(repo / "b.big", "one\n");
  run_git(repo, {"-c", "filter.big.clean=tr a-z A-Z", "add", "."});
  run_git(repo, {"commit", "-q", "-m", "big"});
  write(repo / "b.big", "one\ntwo\n");
  commit_file(repo, "t.txt", "t\n", "t");
  write(repo / "t.txt", "t\nu\n");
  const std::string stats_of = "{\"project_id\":\"p\",\"path\":" + q(repo.string()) + "}";
  const auto untrusted = ask_for<ResponseKind::GitStatsResult>("GetGitStats", stats_of);
  EXPECT_EQ(untrusted.lines_added, 1u);
  EXPECT_EQ(untrusted.lines_removed, 0u);
  ASSERT_TRUE(untrusted.notes.has_value());
  EXPECT_THAT(*untrusted.notes, Contains(HasSubstr("b.big was not counted: The filter big did not run")));
  // trusted, the user's filter runs: git's totals
  trust(repo);
  const auto plain = ask_for<ResponseKind::GitStatsResult>("GetGitStats", stats_of);
  EXPECT_EQ(plain.lines_added, 2u);
  EXPECT_EQ(plain.lines_removed, 0u);
  EXPECT_EQ(plain.notes, std::nullopt);
}

// With no merge in progress, AbortMerge says so in git's words before it
// asks anything of the user's programs (a filter of theirs the files name).
TEST_F(GitChanges, AbortMergeWithNoMergeSaysSoFirst) {
  const fs::path repo = work / "repo";
  init_repo(repo);
  write(daemon->home().path() / ".gitconfig", "[filter \"lfs\"]\n\tclean = cat\n\tsmudge = cat\n\trequired = true\n");
  write(repo / ".gitattributes", "*.bin filter=lfs\n");
  run_git(repo, {"add", ".gitattributes"});
  commit_file(repo, "a.bin", "data\n", "base");
  EXPECT_EQ(answer(ask("AbortMerge", pp(repo) + "}")),
            "500 git merge --abort: fatal: There is no merge to abort (MERGE_HEAD missing).");
}

// An untrusted commit names every program it needs: the hooks and the
// signing of the commit, and the filter its "add -A" stages through.
TEST_F(GitChanges, AnUntrustedCommitNamesTheFilterItsStagingNeeds) {
  const fs::path repo = work / "repo", hooks = work / "hooks";
  init_repo(repo);
  write(repo / ".gitattributes", "*.dat filter=mine\n");
  run_git(repo, {"add", ".gitattributes"});
  run_git(repo, {"commit", "-q", "-m", "attributes"});
  write(hooks / "pre-commit", "#!/bin/sh\nexit 0\n");
  fs::permissions(hooks / "pre-commit", fs::perms::owner_all);
  write(daemon->home().path() / ".gitconfig",
        "[filter \"mine\"]\n\tclean = cat\n[core]\n\thooksPath = " + hooks.string() + "\n[commit]\n\tgpgSign = true\n");
  write(repo / "a.dat", "a\n");
  const std::string got = answer(ask("CommitChanges", pp(repo) + ",\"message\":\"m\"}"));
  EXPECT_THAT(got, StartsWith("403 This change needs "));
  EXPECT_THAT(got, HasSubstr("core.hooksPath"));
  EXPECT_THAT(got, HasSubstr("commit.gpgSign"));
  EXPECT_THAT(got, HasSubstr("filter.mine.clean"));
  EXPECT_EQ(run_git(repo, {"status", "--porcelain"}), "?? a.dat\n");
}

// A repository git cannot read is git's error, not an empty list.
TEST_F(GitChanges, ABrokenRepositoryIsAnErrorInGitsWords) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> break_it;
  };
  const std::vector<Case> cases = {
      {"a broken HEAD", [](const fs::path& r) { write(r / ".git" / "HEAD", "ref: nonsense\n"); }},
      {"objects deleted",
       [](const fs::path& r) {
         fs::remove_all(r / ".git" / "objects");
         fs::create_directories(r / ".git" / "objects");
       }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = work / ("broken" + std::to_string(++i));
    init_repo(repo);
    commit_file(repo, "a.txt", "a\n", "base");
    write(repo / "a.txt", "changed\n");
    c.break_it(repo);
    const std::string plain = run_git(repo, {"status", "--porcelain"}, false);
    const std::string got = answer(ask("ListChangedFiles", pp(repo) + "}"));
    EXPECT_THAT(got, StartsWith("500 git status: ")) << plain;
  }
  // a folder in no repository still lists nothing
  fs::create_directories(work / "plain");
  EXPECT_EQ(answer(ask("ListChangedFiles", pp(work / "plain") + "}")), "ChangedFileList");
}

}  // namespace
}  // namespace corvanta::daemon::handlers::git
