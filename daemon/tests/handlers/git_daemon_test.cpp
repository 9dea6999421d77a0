// The git requests through the real daemon program and a real WebSocket
// client, on real repositories in temporary folders; `gh` is a stand-in
// script first on the daemon's PATH.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "corvanta/git_runner/git_runner.h"
#include "corvanta/json/write.h"
#include "corvanta/process/command.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/git.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/sqlite/sqlite.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/hostile_repo.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/plain_git.h"
#include "handlers/git/git.h"

namespace corvanta::daemon::handlers::git {
namespace {

namespace fs = std::filesystem;
using protocol::ResponseKind;
using testkit::Daemon;
using testkit::TempDir;
using testkit::WsClient;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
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

std::string q(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// A JSON string of any text (tabs and quotes too).
std::string js(const std::string& s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

void back_date(const fs::path& p, std::chrono::seconds age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

const protocol::WsResponse& response(const protocol::WsMessage& m) { return std::get<protocol::WsResponse>(m.payload); }

// "code message" of an Error, "Ok message", or the kind's name.
std::string answer(const protocol::WsResponse& r) {
  if (const auto* e = r.get_if<protocol::ErrorData>()) return std::to_string(e->code) + " " + e->message;
  if (const auto* m = r.get_if<protocol::MessageData>()) return "Ok " + m->message;
  return std::string(protocol::response_variant_name(r.kind));
}

// The stand-in gh: records its arguments one a line, then acts on
// GH_STANDIN (url, fail or sleep) read from a file beside it.
constexpr const char* kGhScript = R"(#!/bin/sh
dir=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done > "$dir/gh.args"
mode=$(cat "$dir/gh.mode")
case "$mode" in
  url) echo "  https://github.com/acme/app/pull/7  " ;;
  fail) echo "no default remote" >&2; exit 1 ;;
  sleep) sleep 300 & echo $! > "$dir/gh.child"; wait ;;
esac
)";

class GitDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    write(bin.path() / "gh", kGhScript);
    fs::permissions(bin.path() / "gh", fs::perms::owner_all);
    write(bin.path() / "gh.mode", "url");
    Daemon::Options options;
    options.env = {{"XDG_CONFIG_HOME", "relative"}, {"PATH", bin.path().string() + ":" + std::getenv("PATH")}};
    daemon = std::make_unique<Daemon>(options);
    ws = daemon->authenticated();
  }

  protocol::WsResponse ask(const std::string& kind, const std::string& data, WsClient* client = nullptr) {
    return response(daemon->request(client ? *client : *ws, "r" + std::to_string(++n), kind, data));
  }
  template <ResponseKind K>
  auto ask_for(const std::string& kind, const std::string& data) {
    auto r = ask(kind, data);
    const auto* rec = protocol::record_of<K>(r);
    if (rec == nullptr) throw std::runtime_error(kind + " answered " + answer(r));
    return *rec;
  }
  std::string path_data(const fs::path& p) { return "{\"project_path\":" + q(p.string()) + "}"; }

  SQLite::Database state_db() const {
    SQLite::Database db((daemon->home().path() / ".config/corvanta/state.db").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    return db;
  }
  void put_setting(const std::string& key, const std::string& value) const {
    auto db = state_db();
    SQLite::Statement s(db, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
    s.bind(1, key);
    s.bind(2, value);
    s.exec();
  }

  TempDir bin{"corvanta-gh"};
  TempDir work;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<WsClient> ws;
  int n = 0;
};

TEST(GitNames, LanguagesSlugsAndSuggestedMessages) {
  const std::vector<std::pair<std::string, std::string>> languages = {
      {"src/lib.rs", "rust"},  {"Makefile", "text"}, {"docs.d/README", "text"}, {"main.c", "c"},
      {"notes.TXT", "TXT"},    {"odd.", ""},         {"a/b.tsx", "typescript"}, {"x.yml", "yaml"},
      {"w.jsx", "javascript"}, {"p.md", "markdown"}};
  for (const auto& [path, language] : languages) EXPECT_EQ(language_of(path), language) << path;

  EXPECT_EQ(task_slug("42: Fix login!"), "42--Fix-login-");
  EXPECT_EQ(task_slug("abc_1-x"), "abc_1-x");
  EXPECT_EQ(task_slug("ü 2"), "ü-2");

  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> messages = {
      {"task/abc", {}, "Merge branch 'task/abc'"},
      {"task/abc", {"src/main.rs"}, "Update abc: src/main.rs"},
      {"task/abc", {"a", "b", "c"}, "Update abc (3 files changed)"},
      {"feature/login", {"a", "b"}, "Update login (2 files changed)"},
      {"task/feature/x", {"a", "b"}, "Update x (2 files changed)"}};
  for (const auto& [branch, files, message] : messages) EXPECT_EQ(suggested_message(branch, files), message);
}

TEST_F(GitDaemon, ChangedFilesStagingDiffsAndStats) {
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  commit_file(repo, "keep.txt", "1\n2\n3\n", "base");
  commit_file(repo, "old.txt", "moved\n", "to move");
  write(repo / "img.png", std::string("\x89PNG\0\0\1", 7));
  run_git(repo, {"add", "img.png"});
  run_git(repo, {"commit", "-q", "-m", "image"});
  write(repo / "new.txt", "a\nb\n");
  run_git(repo, {"add", "new.txt"});                         // staged, added
  run_git(repo, {"mv", "old.txt", "moved.txt"});             // staged rename
  write(repo / "keep.txt", "1\n2\nthree\n4\n");              // unstaged change
  write(repo / "img.png", std::string("\x89PNG\0\0\2", 7));  // unstaged binary
  write(repo / "notes.md", "x\ny\nz\n");                     // untracked
  write(repo / "empty.txt", "");                             // untracked, empty

  const auto list = ask_for<ResponseKind::ChangedFileList>("ListChangedFiles", path_data(repo));
  std::vector<std::string> seen;
  for (const auto& f : list.files)
    seen.push_back(f.area + " " + f.status + " " + f.path + " " + f.old_path.value_or("-") + " " +
                   std::to_string(f.lines_added) + "/" + std::to_string(f.lines_removed));
  EXPECT_THAT(seen, ElementsAre("staged renamed moved.txt old.txt 0/0", "staged added new.txt - 2/0",
                                "unstaged modified img.png - 0/0", "unstaged modified keep.txt - 2/1",
                                "untracked untracked empty.txt - 0/0", "untracked untracked notes.md - 0/0"));

  // one file's diff on each side
  auto diff = ask_for<ResponseKind::FileDiffResult>(
      "GetFileDiff", "{\"project_path\":" + q(repo.string()) + ",\"file_path\":\"keep.txt\",\"staged\":false}");
  EXPECT_THAT(diff.diff, HasSubstr("+three"));
  EXPECT_EQ(diff.language, "txt");
  diff = ask_for<ResponseKind::FileDiffResult>(
      "GetFileDiff", "{\"project_path\":" + q(repo.string()) + ",\"file_path\":\"keep.txt\",\"staged\":true}");
  EXPECT_EQ(diff.diff, "");

  // totals against HEAD: keep.txt 2/1, new.txt 2/0, the rename 0/0, the
  // image nothing; the untracked files their lines, the empty one 1
  const auto stats =
      ask_for<ResponseKind::GitStatsResult>("GetGitStats", "{\"project_id\":\"p1\",\"path\":" + q(repo.string()) + "}");
  EXPECT_EQ(stats.project_id, "p1");
  EXPECT_EQ(stats.lines_added, 2u + 2u + 3u + 1u);
  EXPECT_EQ(stats.lines_removed, 1u);

  // staging: nothing for no paths, git's text for a path it does not know
  const std::string pp = "{\"project_path\":" + q(repo.string()) + ",\"paths\":";
  EXPECT_EQ(ask_for<ResponseKind::FilesStaged>("StageFiles", pp + "[]}").count, 0u);
  EXPECT_THAT(answer(ask("StageFiles", pp + "[\"nope.txt\"]}")), StartsWith("500 git add: fatal: pathspec 'nope.txt'"));
  EXPECT_EQ(ask_for<ResponseKind::FilesStaged>("StageFiles", pp + "[\"keep.txt\",\"notes.md\"]}").count, 2u);
  EXPECT_EQ(ask_for<ResponseKind::FilesUnstaged>("UnstageFiles", pp + "[\"notes.md\"]}").count, 1u);
  EXPECT_EQ(ask_for<ResponseKind::FilesDiscarded>("DiscardFiles", pp + "[\"keep.txt\"]}").count, 1u);
  EXPECT_EQ(read(repo / "keep.txt"), "1\n2\n3\n");
  // a path that looks like an option stays a path
  EXPECT_THAT(answer(ask("StageFiles", pp + "[\"--all\"]}")), StartsWith("500 git add: fatal: pathspec '--all'"));

  // no repository: an empty list, and the text files counted directly
  const fs::path plain = work / "plain";
  write(plain / "README", "one\ntwo");
  write(plain / ".env", "A=1\n");
  write(plain / "photo.png", "binary\n");
  write(plain / "node_modules/x.js", "1\n2\n");
  write(plain / ".hidden/y.txt", "1\n");
  write(plain / "big.txt", std::string(1'000'000, 'x'));
  fs::create_symlink(plain, plain / "loop");  // a cycle without files ends
  // links that lead out of the folder count nothing of what they lead to
  write(work / "outside/secret.txt", "1\n2\n3\n4\n");
  fs::create_symlink(work / "outside", plain / "out");
  fs::create_symlink(work / "outside/secret.txt", plain / "secret.txt");
  EXPECT_TRUE(ask_for<ResponseKind::ChangedFileList>("ListChangedFiles", path_data(plain)).files.empty());
  const auto counted = ask_for<ResponseKind::GitStatsResult>(
      "GetGitStats", "{\"project_id\":\"p2\",\"path\":" + q(plain.string()) + "}");
  EXPECT_EQ(counted.lines_added, 2u + 1u);
  EXPECT_EQ(counted.lines_removed, 0u);
}

TEST_F(GitDaemon, CommitsCarryTheTrailerAndNameTheBranch) {
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  commit_file(repo, "a.txt", "1\n", "base");
  const std::string data = "{\"project_path\":" + q(repo.string()) + ",\"message\":\"Add b\"}";
  EXPECT_EQ(answer(ask("CommitChanges", data)), "500 No changes to commit");

  put_setting("autopilot_commit_email", "bot@example.org");
  write(repo / "b.txt", "b\n");
  const auto made = ask_for<ResponseKind::CommitResult>("CommitChanges", data);
  EXPECT_EQ(made.branch, "main");
  EXPECT_EQ(made.hash, run_git(repo, {"rev-parse", "HEAD"}).substr(0, 40));
  EXPECT_EQ(run_git(repo, {"log", "-1", "--format=%B"}),
            "Add b\n\nCo-Authored-By: Corvanta Autopilot <bot@example.org>\n\n");

  run_git(repo, {"checkout", "-q", "--detach"});
  write(repo / "c.txt", "c\n");
  EXPECT_EQ(ask_for<ResponseKind::CommitResult>("CommitChanges", data).branch, "HEAD");
}

// The daemon's own folder of a project (its checkpoint store is a git
// repository of its own) is never committed, listed or staged: in a plain
// repository, in a folder below the top, in a linked worktree, and where an
// older store was committed as an embedded repository, which stays as it is.
TEST_F(GitDaemon, TheDaemonsOwnFolderStaysOutOfTheUsersCommitsAndTheGitScreen) {
  const fs::path main_repo = work / "repo";
  init_repo(main_repo, "main");
  commit_file(main_repo, "a.txt", "1\n", "base");
  run_git(main_repo, {"worktree", "add", "-q", "-b", "side", (work / "linked").string()});
  fs::create_directories(main_repo / "sub");
  struct Case {
    const char* what;
    fs::path project;
    std::string entry;  // the line the repository's excludes hold
  };
  // the linked worktree first: its excludes are the main repository's
  const Case cases[] = {{"linked worktree", work / "linked", "/.corvanta/"},
                        {"top", main_repo, "/.corvanta/"},
                        {"below the top", main_repo / "sub", "/sub/.corvanta/"}};
  const fs::path exclude = main_repo / ".git" / "info" / "exclude";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // a checkpoint store and a memory file, as the daemon leaves them
    init_repo(c.project / ".corvanta" / ".checkpoints", "main");
    commit_file(c.project / ".corvanta" / ".checkpoints", "snap", "s\n", "cp");
    write(c.project / ".corvanta" / "memory.json", "[]");
    write(c.project / "work.txt", "w\n");
    const auto listed = ask_for<ResponseKind::ChangedFileList>("ListChangedFiles", path_data(c.project));
    for (const auto& f : listed.files) EXPECT_EQ(f.path.find(".corvanta"), std::string::npos) << f.path;
    EXPECT_FALSE(listed.files.empty());
    const std::string data = "{\"project_path\":" + q(c.project.string()) + ",\"message\":\"work\"}";
    ask_for<ResponseKind::CommitResult>("CommitChanges", data);
    EXPECT_THAT(run_git(c.project, {"ls-files", "-s", ":/"}), Not(HasSubstr(".corvanta"))) << c.what;
    EXPECT_EQ(run_git(c.project, {"status", "--porcelain", "--untracked-files=all"}), "");
    // once only, however often
    write(c.project / "work.txt", "w2\n");
    ask_for<ResponseKind::CommitResult>("CommitChanges", data);
    const std::string lines = "\n" + read(exclude);
    std::size_t count = 0;
    for (std::size_t at = 0; (at = lines.find("\n" + c.entry + "\n", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 1u) << lines;
  }
  EXPECT_EQ(run_git(main_repo, {"status", "--porcelain"}), "");

  // an older store already committed as an embedded repository: the
  // history keeps it, a new checkpoint is neither listed nor committed
  const fs::path old = work / "old";
  init_repo(old, "main");
  init_repo(old / ".corvanta" / ".checkpoints", "main");
  commit_file(old / ".corvanta" / ".checkpoints", "snap", "1\n", "cp1");
  commit_file(old, "a.txt", "1\n", "base");
  run_git(old, {"add", "-A"}, false);
  run_git(old, {"commit", "-q", "-m", "with the store"});
  const std::string committed = run_git(old, {"ls-files", "-s", ".corvanta"});
  ASSERT_THAT(committed, StartsWith("160000 "));
  commit_file(old / ".corvanta" / ".checkpoints", "snap", "2\n", "cp2");
  write(old / "a.txt", "2\n");
  const auto listed = ask_for<ResponseKind::ChangedFileList>("ListChangedFiles", path_data(old));
  ASSERT_EQ(listed.files.size(), 1u);
  EXPECT_EQ(listed.files[0].path, "a.txt");
  ask_for<ResponseKind::CommitResult>("CommitChanges", "{\"project_path\":" + q(old.string()) + ",\"message\":\"m\"}");
  EXPECT_EQ(run_git(old, {"ls-files", "-s", ".corvanta"}), committed);
  EXPECT_EQ(run_git(old, {"show", "--name-only", "--format=", "HEAD"}), "a.txt\n");
}

TEST_F(GitDaemon, TaskWorktreesAreMadeOnceAndNeverOverwritten) {
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  commit_file(repo, "a.txt", "1\n", "base");
  auto create = [&](const std::string& id) {
    return ask("CreateTaskWorktree",
               "{\"task_id\":" + q(id) + ",\"task_title\":\"T\",\"project_path\":" + q(repo.string()) + "}");
  };
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"42: Fix login!", "42--Fix-login-"}, {"abc_1-x", "abc_1-x"}, {"ü 2", "ü-2"}};
  for (const auto& [id, slug] : ids) {
    const auto r = create(id);
    const auto* made = protocol::record_of<ResponseKind::WorktreeCreated>(r);
    ASSERT_NE(made, nullptr) << answer(r);
    EXPECT_EQ(made->task_id, id);
    EXPECT_EQ(made->branch_name, "task/" + slug);
    EXPECT_EQ(made->worktree_path, (repo / ".worktrees" / slug).string());
    EXPECT_TRUE(fs::exists(repo / ".worktrees" / slug / "a.txt"));
  }
  EXPECT_EQ(answer(create("")), "500 Branch name must not end with '/'");
  EXPECT_FALSE(fs::exists(repo / ".worktrees" / "" / "a.txt"));

  // again for a live worktree: its content stays, the answer is the same
  const fs::path live = repo / ".worktrees/abc_1-x";
  write(live / "marker.txt", "work in progress\n");
  const auto again = create("abc_1-x");
  ASSERT_NE(protocol::record_of<ResponseKind::WorktreeCreated>(again), nullptr) << answer(again);
  EXPECT_EQ(read(live / "marker.txt"), "work in progress\n");
  // a live worktree of another branch at the task's folder is refused
  run_git(live, {"checkout", "-q", "-b", "other"});
  EXPECT_EQ(answer(create("abc_1-x")), "500 Worktree path in use: " + live.string());
  EXPECT_TRUE(fs::exists(live / "marker.txt"));

  // a link at the task's folder is refused, and neither it nor what it
  // points at is touched
  const fs::path outside = work / "outside";
  write(outside / "precious.txt", "keep\n");
  fs::create_symlink(outside, repo / ".worktrees/link-1");
  EXPECT_EQ(answer(create("link 1")),
            "400 Refusing to make a worktree through the symbolic link " + (repo / ".worktrees/link-1").string());
  EXPECT_EQ(read(outside / "precious.txt"), "keep\n");
  EXPECT_TRUE(fs::is_symlink(repo / ".worktrees/link-1"));
  // a leftover folder git does not list is cleared
  write(repo / ".worktrees/left-1/old.txt", "old\n");
  const auto left = create("left 1");
  ASSERT_NE(protocol::record_of<ResponseKind::WorktreeCreated>(left), nullptr) << answer(left);
  EXPECT_FALSE(fs::exists(repo / ".worktrees/left-1/old.txt"));
  EXPECT_TRUE(fs::exists(repo / ".worktrees/left-1/a.txt"));
  // the branch of a removed worktree still exists: git refuses it again
  run_git(repo, {"worktree", "remove", "--force", "--", (repo / ".worktrees/ü-2").string()});
  const auto exists = answer(create("ü 2"));
  EXPECT_THAT(exists, StartsWith("500 git worktree add failed: "));
  EXPECT_THAT(exists, HasSubstr("fatal: a branch named 'task/ü-2' already exists"));

  // the listing: main first, the task worktrees with no retry and no failure
  const auto list = ask_for<ResponseKind::WorktreeList>("ListProjectWorktrees", path_data(repo));
  ASSERT_GE(list.worktrees.size(), 4u);
  EXPECT_EQ(list.worktrees[0].branch, "main");
  EXPECT_TRUE(list.worktrees[0].is_main);
  for (const auto& w : list.worktrees) {
    EXPECT_FALSE(w.retry_count);
    EXPECT_FALSE(w.last_failure);
  }
  // the worktrees are excluded, so they are neither listed nor committed
  EXPECT_THAT(read(repo / ".git/info/exclude"), HasSubstr("/.worktrees/\n"));
  EXPECT_TRUE(ask_for<ResponseKind::ChangedFileList>("ListChangedFiles", path_data(repo)).files.empty());
  EXPECT_EQ(answer(ask("CommitChanges", "{\"project_path\":" + q(repo.string()) + ",\"message\":\"m\"}")),
            "500 No changes to commit");
}

TEST_F(GitDaemon, DiskUsageAndCleanupKeepUnsavedWork) {
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  commit_file(repo, "a.txt", "1\n", "base");
  auto create = [&](const std::string& id) {
    ask_for<ResponseKind::WorktreeCreated>(
        "CreateTaskWorktree",
        "{\"task_id\":" + q(id) + ",\"task_title\":\"T\",\"project_path\":" + q(repo.string()) + "}");
    return repo / ".worktrees" / id;
  };
  const fs::path fresh = create("fresh");
  const fs::path idle = create("idle");
  const fs::path dirty = create("dirty");
  const fs::path ahead = create("ahead");
  write(dirty / "draft.txt", "unsaved\n");
  commit_file(ahead, "b.txt", "b\n", "unmerged");
  back_date(fresh, std::chrono::hours(3 * 24 + 5));
  for (const auto& p : {idle, dirty, ahead}) back_date(p, std::chrono::hours(8 * 24));

  const auto usage = ask_for<ResponseKind::WorktreeDiskUsage>("GetWorktreeDiskUsage", path_data(repo));
  ASSERT_EQ(usage.worktrees.size(), 4u);
  double total = 0;
  for (const auto& w : usage.worktrees) {
    total += w.size_mb;
    EXPECT_GT(w.size_mb, 0.0);
    if (w.branch == "task/fresh") {
      EXPECT_EQ(w.last_activity, "3d ago");
      EXPECT_FALSE(w.is_stale);
    } else {
      EXPECT_EQ(w.last_activity, "8d ago");
      EXPECT_TRUE(w.is_stale);
    }
  }
  EXPECT_DOUBLE_EQ(usage.total_mb, total);

  const auto cleaned = ask_for<ResponseKind::StaleWorktreesCleaned>("CleanupStaleWorktrees", path_data(repo));
  EXPECT_EQ(cleaned.removed_count, 1u);
  EXPECT_GT(cleaned.freed_mb, 0.0);
  EXPECT_FALSE(fs::exists(idle));
  EXPECT_EQ(run_git(repo, {"branch", "--list", "task/idle"}), "");
  EXPECT_EQ(read(dirty / "draft.txt"), "unsaved\n");
  EXPECT_TRUE(fs::exists(ahead / "b.txt"));
  EXPECT_TRUE(fs::exists(fresh));

  // nothing at all: an empty list and zero
  const fs::path bare = work / "bare";
  init_repo(bare, "main");
  const auto none = ask_for<ResponseKind::WorktreeDiskUsage>("GetWorktreeDiskUsage", path_data(bare));
  EXPECT_TRUE(none.worktrees.empty());
  EXPECT_EQ(none.total_mb, 0.0);
}

// A worktree or branch a merge or a clean-up could not remove is named in
// the answer with git's reason; a trusted project's removal runs its
// filters, so its filtered files do not read as changes that keep the
// worktree.
TEST_F(GitDaemon, AWorktreeLeftBehindIsNamedInTheAnswer) {
  struct Case {
    std::string name;
    bool trusted;
    // after the task's commit, before the merge: what keeps the worktree
    std::function<void(const fs::path& worktree)> obstruct;
    std::string reason;  // empty: nothing kept
  };
  const std::vector<Case> cases = {
      {"an untracked file", false, [](const fs::path& w) { write(w / "scratch.txt", "not committed\n"); }, "untracked"},
      {"a locked worktree", false,
       [](const fs::path& w) {
         run_git(w, {"worktree", "lock", "--", w.string()});
       },
       "locked"},
      // touched, not changed: git reads it again, through the filter
      {"a trusted project's filtered file", true,
       [](const fs::path& w) { back_date(w / "b.up", std::chrono::hours(1)); }, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = work / ("repo" + std::to_string(++n));
    init_repo(repo, "main");
    if (c.trusted) {
      // the work tree holds lower case, the repository upper case
      run_git(repo, {"config", "filter.up.clean", "tr a-z A-Z"});
      run_git(repo, {"config", "filter.up.smudge", "tr A-Z a-z"});
      commit_file(repo, ".gitattributes", "*.up filter=up\n", "attributes");
    }
    commit_file(repo, "a.up", "abc\n", "base");
    ASSERT_EQ(
        answer(ask("CreateProject", "{\"name\":\"r" + std::to_string(n) + "\",\"path\":" + q(repo.string()) + "}")),
        "ProjectCreated");
    if (c.trusted)
      ask_for<ResponseKind::ProjectTrust>("SetProjectTrust",
                                          "{\"project_path\":" + q(repo.string()) + ",\"trusted\":true}");
    const auto w = ask_for<ResponseKind::WorktreeCreated>(
        "CreateTaskWorktree", "{\"task_id\":\"t1\",\"task_title\":\"T\",\"project_path\":" + q(repo.string()) + "}");
    const fs::path wt = w.worktree_path;
    commit_file(wt, "b.up", "def\n", "task");
    c.obstruct(wt);
    const auto merged = ask_for<ResponseKind::WorktreeMerged>(
        "MergeWorktree", "{\"project_path\":" + q(repo.string()) + ",\"branch_name\":" + q(w.branch_name) +
                             ",\"worktree_path\":" + q(w.worktree_path) +
                             ",\"commit_message\":\"m\",\"strategy\":\"plain\"}");
    EXPECT_EQ(merged.error, std::nullopt);
    EXPECT_FALSE(merged.commit_hash.empty());
    if (c.reason.empty()) {
      EXPECT_EQ(merged.kept, std::nullopt);
      EXPECT_FALSE(fs::exists(wt));
      EXPECT_EQ(run_git(repo, {"branch", "--list", w.branch_name}), "");
      continue;
    }
    ASSERT_TRUE(merged.kept);
    ASSERT_EQ(merged.kept->size(), 1u);
    EXPECT_EQ(merged.kept->at(0).path, w.worktree_path);
    EXPECT_EQ(merged.kept->at(0).branch, w.branch_name);
    EXPECT_THAT(merged.kept->at(0).reason, HasSubstr(c.reason));
    EXPECT_TRUE(fs::exists(wt));

    // the clean-up of the same worktree once stale says the same
    fs::remove(wt / "scratch.txt");
    back_date(wt, std::chrono::hours(8 * 24));
    run_git(wt, {"worktree", "lock", "--", wt.string()}, false);
    const auto cleaned = ask_for<ResponseKind::StaleWorktreesCleaned>("CleanupStaleWorktrees", path_data(repo));
    EXPECT_EQ(cleaned.removed_count, 0u);
    ASSERT_TRUE(cleaned.kept);
    ASSERT_EQ(cleaned.kept->size(), 1u);
    EXPECT_EQ(cleaned.kept->at(0).path, w.worktree_path);
    EXPECT_EQ(cleaned.kept->at(0).branch, w.branch_name);
    EXPECT_THAT(cleaned.kept->at(0).reason, HasSubstr("locked"));
  }
}

TEST_F(GitDaemon, MergesSquashedPlainAndConflicted) {
  for (const std::string base : {"main", "master"}) {
    SCOPED_TRACE(base);
    const fs::path repo = work / base;
    init_repo(repo, base);
    commit_file(repo, "a.txt", "1\n2\n3\n", "base");
    auto create = [&](const std::string& id) {
      return ask_for<ResponseKind::WorktreeCreated>(
          "CreateTaskWorktree",
          "{\"task_id\":" + q(id) + ",\"task_title\":\"T\",\"project_path\":" + q(repo.string()) + "}");
    };
    auto merge = [&](const protocol::WorktreeCreatedData& w, const std::string& strategy) {
      return ask("MergeWorktree", "{\"project_path\":" + q(repo.string()) + ",\"branch_name\":" + q(w.branch_name) +
                                      ",\"worktree_path\":" + q(w.worktree_path) +
                                      ",\"commit_message\":\"Squashed work\",\"strategy\":" + q(strategy) + "}");
    };

    // squash: one new commit with the request's message; worktree and branch gone
    const auto sq = create("sq");
    commit_file(sq.worktree_path, "s.txt", "s\n", "one");
    commit_file(sq.worktree_path, "s.txt", "s\nt\n", "two");
    const auto preview = ask_for<ResponseKind::BranchDiffResult>(
        "GetBranchDiff", "{\"project_path\":" + q(repo.string()) + ",\"branch_name\":\"task/sq\"}");
    EXPECT_EQ(preview.changed_files, std::vector<std::string>{"s.txt"});
    EXPECT_EQ(preview.lines_added, 2u);
    EXPECT_EQ(preview.suggested_message, "Update sq: s.txt");
    const auto r = merge(sq, "squash");
    const auto* merged = protocol::record_of<ResponseKind::WorktreeMerged>(r);
    ASSERT_NE(merged, nullptr) << answer(r);
    EXPECT_EQ(merged->error, std::nullopt);
    EXPECT_EQ(merged->commit_hash, run_git(repo, {"rev-parse", "HEAD"}).substr(0, 40));
    EXPECT_EQ(run_git(repo, {"log", "-1", "--format=%s"}), "Squashed work\n");
    EXPECT_FALSE(fs::exists(sq.worktree_path));
    EXPECT_EQ(run_git(repo, {"branch", "--list", "task/sq"}), "");

    // plain ("Squash" is not "squash"): the branch's commits come as they are
    const auto pl = create("pl");
    commit_file(pl.worktree_path, "p.txt", "p\n", "plain work");
    const auto plain_answer = merge(pl, "Squash");
    const auto* plain = protocol::record_of<ResponseKind::WorktreeMerged>(plain_answer);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(run_git(repo, {"log", "-1", "--format=%s"}), "plain work\n");
    EXPECT_FALSE(fs::exists(pl.worktree_path));

    // a conflict of each kind, then the abort
    for (const std::string strategy : {"squash", "plain"}) {
      const auto c = create("c-" + strategy);
      commit_file(c.worktree_path, "a.txt", "1\nmine\n3\n", "theirs");
      commit_file(repo, "a.txt", "1\nours " + strategy + "\n3\n", "ours");
      const auto conflict = merge(c, strategy);
      const auto* mc = protocol::record_of<ResponseKind::MergeConflict>(conflict);
      ASSERT_NE(mc, nullptr) << answer(conflict);
      EXPECT_EQ(mc->conflicted_files, std::vector<std::string>{"a.txt"});
      EXPECT_TRUE(fs::exists(c.worktree_path));
      // the daemon says a merge waits, so that the screen offers its abort
      EXPECT_EQ(ask_for<ResponseKind::WorktreeList>("ListProjectWorktrees", path_data(repo)).merging, true);
      EXPECT_EQ(answer(ask("AbortMerge", path_data(repo))), "Ok Merge aborted");
      EXPECT_EQ(ask_for<ResponseKind::WorktreeList>("ListProjectWorktrees", path_data(repo)).merging, std::nullopt);
      EXPECT_EQ(read(repo / "a.txt"), "1\nours " + strategy + "\n3\n");
      EXPECT_EQ(run_git(repo, {"status", "--porcelain"}), "");
    }
    EXPECT_THAT(answer(ask("AbortMerge", path_data(repo))), StartsWith("500 git merge --abort: fatal:"));

    // a refused branch in a clean repository: the text in error
    const auto refused_answer = merge(
        protocol::WorktreeCreatedData{"x", "-x", (repo / "elsewhere").string(), std::nullopt, std::nullopt}, "squash");
    const auto* refused = protocol::record_of<ResponseKind::WorktreeMerged>(refused_answer);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->commit_hash, "");
    EXPECT_EQ(refused->error, "Branch name must not start with '-'");

    // a merge whose worktree_path is the main working tree removes nothing
    const auto mw = create("mw");
    commit_file(mw.worktree_path, "m.txt", "m\n", "mw");
    const auto kept_answer =
        merge(protocol::WorktreeCreatedData{"mw", "task/mw", repo.string(), std::nullopt, std::nullopt}, "plain");
    const auto* kept = protocol::record_of<ResponseKind::WorktreeMerged>(kept_answer);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->error, std::nullopt);
    EXPECT_TRUE(fs::exists(repo / ".git"));
    EXPECT_TRUE(fs::exists(mw.worktree_path));

    // a later commit does not pick up the worktrees folder
    write(repo / "later.txt", "l\n");
    ask_for<ResponseKind::CommitResult>("CommitChanges",
                                        "{\"project_path\":" + q(repo.string()) + ",\"message\":\"later\"}");
    EXPECT_EQ(run_git(repo, {"diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD"}), "later.txt\n");
  }
}

TEST_F(GitDaemon, WorktreeSettingsOnTheStateDatabase) {
  const std::string data = path_data(work.path());
  auto settings = ask_for<ResponseKind::WorktreeSettings>("GetWorktreeSettings", data);
  EXPECT_TRUE(settings.enabled);
  EXPECT_EQ(settings.max_disk_mb, 2048u);

  put_setting("worktree_per_session", "yes");
  put_setting("worktree_max_disk_mb", "lots");
  settings = ask_for<ResponseKind::WorktreeSettings>("GetWorktreeSettings", data);
  EXPECT_FALSE(settings.enabled);
  EXPECT_EQ(settings.max_disk_mb, 2048u);

  const std::string pp = "{\"project_path\":" + q(work.path().string());
  EXPECT_EQ(answer(ask("UpdateWorktreeSettings", pp + ",\"enabled\":true,\"max_disk_mb\":512}")),
            "Ok Worktree settings updated");
  EXPECT_EQ(answer(ask("UpdateWorktreeSettings", pp + ",\"enabled\":false}")), "Ok Worktree settings updated");
  settings = ask_for<ResponseKind::WorktreeSettings>("GetWorktreeSettings", data);
  EXPECT_FALSE(settings.enabled);
  EXPECT_EQ(settings.max_disk_mb, 512u);

  {
    auto db = state_db();
    db.exec(
        "CREATE TRIGGER no_writes BEFORE INSERT ON settings WHEN NEW.key = 'worktree_per_session' "
        "BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END");
  }
  EXPECT_EQ(answer(ask("UpdateWorktreeSettings", pp + ",\"enabled\":true}")),
            "500 Failed to store worktree settings: settings are read-only");
}

TEST_F(GitDaemon, PullRequestsThroughGh) {
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  // trusted: gh is the user's own program, and runs there as the user's
  ASSERT_EQ(answer(ask("CreateProject", "{\"name\":\"p\",\"path\":" + q(repo.string()) + "}")), "ProjectCreated");
  ASSERT_EQ(ask_for<ResponseKind::ProjectTrust>("SetProjectTrust",
                                                "{\"project_path\":" + q(repo.string()) + ",\"trusted\":true}")
                .trusted,
            true);
  auto pr = [&](const std::string& branch, WsClient* client = nullptr) {
    return ask("CreatePullRequest",
               "{\"project_path\":" + q(repo.string()) + ",\"branch_name\":" + q(branch) +
                   ",\"title\":\"--draft\",\"body\":\"Line 1\\nLine 2\"}",
               client);
  };
  const auto made = pr("task/x");
  const auto* url = protocol::record_of<ResponseKind::PullRequestCreated>(made);
  ASSERT_NE(url, nullptr) << answer(made);
  EXPECT_EQ(url->url, "https://github.com/acme/app/pull/7");
  EXPECT_EQ(read(bin / "gh.args"), "pr\ncreate\n--head\ntask/x\n--title\n--draft\n--body\nLine 1\nLine 2\n");

  fs::remove(bin / "gh.args");
  EXPECT_EQ(answer(pr("-x")), "500 Branch name must not start with '-'");
  EXPECT_FALSE(fs::exists(bin / "gh.args"));

  write(bin / "gh.mode", "fail");
  EXPECT_EQ(answer(pr("task/x")), "500 gh pr create failed: no default remote\n");

  // a gh that outlives its limit is killed with what it started, and other
  // connections are answered meanwhile
  put_setting("gh_time_limit_secs", "5");
  write(bin / "gh.mode", "sleep");
  auto other = daemon->authenticated();
  other->send_text(testkit::ws_request(
      "slow", "CreatePullRequest",
      "{\"project_path\":" + q(repo.string()) + ",\"branch_name\":\"task/x\",\"title\":\"t\",\"body\":\"b\"}"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(bin / "gh.child") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(bin / "gh.child"));
  // gh is running: this connection is still answered, the other not yet
  EXPECT_EQ(answer(ask("GetWorktreeSettings", path_data(repo))), "WorktreeSettings");
  std::optional<protocol::WsMessage> slow;
  while (!slow) {
    auto frame = other->receive(Daemon::kWait);
    ASSERT_TRUE(frame.has_value()) << "no answer to the slow request";
    auto m = testkit::read_ws_frame(frame);
    if (m.id == "slow") slow = std::move(m);
  }
  EXPECT_EQ(answer(response(*slow)), "500 gh pr create failed: timed out after 5 s");
  std::string child_text;
  while (child_text.empty() || child_text.back() != '\n') child_text = read(bin / "gh.child");
  // the grandchild went with the group (gone, or a zombie not yet reaped)
  auto alive = [&] { return testkit::process_runs(std::stoi(child_text)); };
  const auto killed_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (alive() && std::chrono::steady_clock::now() < killed_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive());
}

// An untrusted project's gh is held as its git is: it may start git's
// programs and none other, and write beneath the project's files (its
// notes go to a folder of the work tree) and its own folders only; the
// gits it starts are held the same.
TEST_F(GitDaemon, AnUntrustedProjectsGhIsHeldAsItsGit) {
  if (!git_runner::file_held()) GTEST_SKIP() << "this kernel offers no file-system hold (Landlock)";
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  fs::create_directories(repo / "notes");
  const fs::path outside = work / "outside.txt";
  write(bin.path() / "gh",
        "#!/bin/sh\n"
        "git rev-parse --absolute-git-dir > \"$PWD/notes/.gh-git-dir\" 2>&1\n"
        "git -C \"" +
            work.path().string() +
            "\" init -q planted 2>/dev/null || echo 'init outside refused' >> \"$PWD/notes/.gh-notes\"\n"
            "(echo planted > \"" +
            outside.string() +
            "\") 2>/dev/null || echo 'write outside refused' >> \"$PWD/notes/.gh-notes\"\n"
            "/usr/bin/id > /dev/null 2>&1 || echo 'id refused' >> \"$PWD/notes/.gh-notes\"\n"
            "echo https://github.com/acme/app/pull/9\n");
  const auto made = ask("CreatePullRequest", "{\"project_path\":" + q(repo.string()) +
                                                 ",\"branch_name\":\"task/x\",\"title\":\"t\",\"body\":\"b\"}");
  const auto* url = protocol::record_of<ResponseKind::PullRequestCreated>(made);
  ASSERT_NE(url, nullptr) << answer(made);
  EXPECT_EQ(url->url, "https://github.com/acme/app/pull/9");
  EXPECT_EQ(read(repo / "notes" / ".gh-notes"), "init outside refused\nwrite outside refused\nid refused\n");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(work / "planted"));
  EXPECT_EQ(read(repo / "notes" / ".gh-git-dir"), (fs::canonical(repo) / ".git").string() + "\n");
}

TEST_F(GitDaemon, ProgramsTheRepositoryNamesDoNotRunWhereGitOnlyReads) {
  const fs::path repo = work / "repo";
  const fs::path marks = work / "marks";
  init_repo(repo, "main");
  write(repo / ".gitattributes", "*.txt diff=conv filter=keep\n");
  commit_file(repo, "a.txt", "1\n", "base");
  run_git(repo, {"add", ".gitattributes"});
  run_git(repo, {"commit", "-q", "-m", "attributes"});
  run_git(repo, {"checkout", "-q", "-b", "task/x"});
  commit_file(repo, "b.txt", "b\n", "branch work");
  run_git(repo, {"checkout", "-q", "main"});
  write(repo / "a.txt", "1\nchanged\n");  // unstaged
  write(repo / "s.txt", "s\n");
  run_git(repo, {"add", "s.txt"});  // staged

  // each program leaves a marker named after itself
  auto program = [&](const std::string& name, const std::string& body) {
    const fs::path p = work / "programs" / name;
    write(p, "#!/bin/sh\ntouch '" + (marks / name).string() + "'\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  run_git(repo, {"config", "core.fsmonitor", program("fsmonitor", "exit 1\n")});
  run_git(repo, {"config", "diff.external", program("external-diff", "exit 0\n")});
  run_git(repo, {"config", "diff.conv.textconv", program("textconv", "cat \"$1\"\n")});
  // what the repository keeps: its filters and its commit hooks
  run_git(repo, {"config", "filter.keep.clean", program("clean-filter", "cat\n")});
  program("pre-commit", "exit 0\n");
  fs::copy_file(work / "programs/pre-commit", repo / ".git/hooks/pre-commit");
  fs::create_directories(marks);

  const auto list = ask_for<ResponseKind::ChangedFileList>("ListChangedFiles", path_data(repo));
  std::vector<std::string> seen;
  for (const auto& f : list.files)
    seen.push_back(f.area + " " + f.path + " " + std::to_string(f.lines_added) + "/" + std::to_string(f.lines_removed));
  // whether a.txt changed is what its filter would say: not known, and
  // said so
  EXPECT_THAT(seen, ElementsAre("staged s.txt 1/0", "unstaged a.txt 0/0"));
  ASSERT_TRUE(list.unknown.has_value());
  ASSERT_EQ(list.unknown->size(), 1u);
  EXPECT_EQ(list.unknown->front().path, "a.txt");
  EXPECT_THAT(list.unknown->front().words, HasSubstr("The filter keep did not run"));
  const std::string pp = "{\"project_path\":" + q(repo.string());
  EXPECT_THAT(
      ask_for<ResponseKind::FileDiffResult>("GetFileDiff", pp + ",\"file_path\":\"a.txt\",\"staged\":false}").diff,
      HasSubstr("\n+changed\n"));
  EXPECT_THAT(
      ask_for<ResponseKind::FileDiffResult>("GetFileDiff", pp + ",\"file_path\":\"s.txt\",\"staged\":true}").diff,
      HasSubstr("\n+s\n"));
  // the totals leave a.txt out as well, and say so: s.txt's line only
  const auto stats =
      ask_for<ResponseKind::GitStatsResult>("GetGitStats", "{\"project_id\":\"p\",\"path\":" + q(repo.string()) + "}");
  EXPECT_EQ(stats.lines_added, 1u);
  ASSERT_TRUE(stats.notes.has_value());
  EXPECT_THAT(*stats.notes, ElementsAre(HasSubstr("a.txt was not counted: The filter keep did not run")));
  EXPECT_EQ(ask_for<ResponseKind::BranchDiffResult>("GetBranchDiff", pp + ",\"branch_name\":\"task/x\"}").changed_files,
            std::vector<std::string>{"b.txt"});
  EXPECT_EQ(ask_for<ResponseKind::WorktreeList>("ListProjectWorktrees", path_data(repo)).worktrees.size(), 1u);

  std::vector<std::string> ran;
  for (const char* name : {"fsmonitor", "external-diff", "textconv"})
    if (fs::exists(marks / name)) ran.emplace_back(name);
  EXPECT_THAT(ran, IsEmpty());

  // a commit of a project the user has not trusted runs neither the
  // repository's filter nor its hook, and says so
  EXPECT_EQ(ask_for<ResponseKind::CommitResult>("CommitChanges", pp + ",\"message\":\"m\"}").hooks_off, true);
  EXPECT_FALSE(fs::exists(marks / "clean-filter"));
  EXPECT_FALSE(fs::exists(marks / "pre-commit"));
  // trusted, they run as the repository configures them
  ASSERT_EQ(answer(ask("CreateProject", "{\"name\":\"repo\",\"path\":" + q(repo.string()) + "}")), "ProjectCreated");
  EXPECT_EQ(ask_for<ResponseKind::ProjectTrust>("SetProjectTrust", pp + ",\"trusted\":true}").trusted, true);
  write(repo / "a.txt", "1\nagain\n");
  EXPECT_EQ(ask_for<ResponseKind::CommitResult>("CommitChanges", pp + ",\"message\":\"t\"}").hooks_off, std::nullopt);
  EXPECT_TRUE(fs::exists(marks / "clean-filter"));
  EXPECT_TRUE(fs::exists(marks / "pre-commit"));
}

// plain git as the daemon's user runs it: the daemon's HOME
std::string users_git(const fs::path& home, const fs::path& dir, std::vector<std::string> args) {
  process::Command cmd{"git", std::move(args)};
  cmd.cwd = dir;
  cmd.env.set("HOME", home.string());
  cmd.env.set("GIT_OPTIONAL_LOCKS", "0");
  auto r = testkit::run_plain(cmd);
  if (!r.status.success()) throw std::runtime_error("git failed: " + r.err);
  return r.out;
}

// A change of a project the user has not trusted that would need one of the
// user's own programs (their filter for the files it stages, their hooks
// folder for a commit) is refused with words that name the program and the
// setting, and stages nothing; trusted, the user's git does it.
TEST_F(GitDaemon, AnUntrustedChangeThatNeedsTheUsersProgramIsRefusedWithItsWords) {
  const fs::path home = daemon->home().path();
  const fs::path repo = work / "repo", canaries = work / "canaries", hooks = work / "hooks";
  fs::create_directories(canaries);
  auto program = [&](const fs::path& p, const std::string& name) {
    write(p, "#!/bin/sh\ntouch '" + (canaries / name).string() + "'\ncat\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  init_repo(repo, "main");
  write(repo / ".gitattributes", "*.dat filter=mine\n");
  run_git(repo, {"add", ".gitattributes"});
  commit_file(repo, "a.dat", "one\n", "one");
  program(hooks / "pre-commit", "hook");
  write(home / ".gitconfig", "[filter \"mine\"]\n\tclean = " + program(work / "clean", "clean") +
                                 "\n\tsmudge = " + program(work / "smudge", "smudge") +
                                 "\n[core]\n\thooksPath = " + hooks.string() + "\n");
  write(repo / "a.dat", "two\n");
  write(repo / "t.txt", "t\n");
  const std::string pp = "{\"project_path\":" + q(repo.string());
  const std::string index = read(repo / ".git" / "index");
  struct Case {
    const char* kind;
    std::string data;
    const char* words;
    const char* trust = "trust this project to let it run";
  };
  const std::vector<Case> cases = {
      {"StageFiles", pp + ",\"paths\":[\"a.dat\"]}", "filter.mine.clean in your git settings"},
      // the commit's "add -A" stages a.dat through the user's filter too
      {"CommitChanges", pp + ",\"message\":\"m\"}", "core.hooksPath in your git settings",
       "trust this project to let them run"},
      {"StageFiles", pp + ",\"paths\":[\"t.txt\", \"a.dat\"]}", "filter.mine."},
      // a task worktree's checkout of a.dat would run the user's smudge
      {"CreateTaskWorktree", pp + ",\"task_id\":\"t1\",\"task_title\":\"T\"}", "filter.mine."},
  };
  for (const Case& c : cases) {
    const auto r = ask(c.kind, c.data);
    const auto* e = r.get_if<protocol::ErrorData>();
    ASSERT_NE(e, nullptr) << c.kind << ": " << answer(r);
    EXPECT_EQ(e->code, 403u) << c.kind;
    EXPECT_THAT(e->message, HasSubstr(c.words)) << c.kind;
    EXPECT_THAT(e->message, HasSubstr(c.trust)) << c.kind;
    EXPECT_EQ(read(repo / ".git" / "index"), index) << c.kind;
    EXPECT_EQ(run_git(repo, {"diff", "--cached"}), "") << c.kind;
    EXPECT_TRUE(fs::is_empty(canaries)) << c.kind;
  }
  EXPECT_EQ(run_git(repo, {"worktree", "list", "--porcelain"}).find(".worktrees"), std::string::npos);
  // a stage that needs none of them runs
  EXPECT_EQ(answer(ask("StageFiles", pp + ",\"paths\":[\"t.txt\"]}")), "FilesStaged");
  // the diff of a file under the filter says it is git's without it
  const std::string diff_data = pp + ",\"file_path\":\"a.dat\",\"staged\":false}";
  EXPECT_EQ(ask_for<ResponseKind::FileDiffResult>("GetFileDiff", diff_data).filter_not_run,
            "The filter mine did not run: this project is not trusted, so this is the file as git reads it without "
            "the filter.");
  EXPECT_EQ(
      ask_for<ResponseKind::FileDiffResult>("GetFileDiff", pp + ",\"file_path\":\"t.txt\",\"staged\":true}").filter_not_run,
      std::nullopt);
  // trusted, it is the user's git: their filter and hook run
  ASSERT_EQ(answer(ask("CreateProject", "{\"name\":\"repo\",\"path\":" + q(repo.string()) + "}")), "ProjectCreated");
  ASSERT_EQ(ask_for<ResponseKind::ProjectTrust>("SetProjectTrust", pp + ",\"trusted\":true}").trusted, true);
  EXPECT_EQ(ask_for<ResponseKind::FileDiffResult>("GetFileDiff", diff_data).filter_not_run, std::nullopt);
  EXPECT_EQ(answer(ask("CommitChanges", pp + ",\"message\":\"m\"}")), "CommitResult");
  EXPECT_TRUE(fs::exists(canaries / "clean"));
  EXPECT_TRUE(fs::exists(canaries / "hook"));
}

// The user's own hooks folder (a global core.hooksPath) is the user's: the
// trust question names none of its hooks as the project's, and a commit of
// a trusted project that ran them says nothing was left out.
TEST_F(GitDaemon, TheUsersOwnHooksFolderIsNeverTheProjects) {
  const fs::path home = daemon->home().path();
  const fs::path repo = work / "repo", hooks = work / "hooks";
  init_repo(repo, "main");
  commit_file(repo, "a.txt", "a\n", "one");
  write(hooks / "pre-commit", "#!/bin/sh\nexit 0\n");
  fs::permissions(hooks / "pre-commit", fs::perms::owner_all);
  write(home / ".gitconfig", "[core]\n\thooksPath = " + hooks.string() + "\n");
  EXPECT_THAT(ask_for<ResponseKind::ProjectTrust>("GetProjectTrust", path_data(repo)).named, IsEmpty());
  // the project's own hooks would not run beside the user's folder either
  write(repo / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nexit 0\n");
  fs::permissions(repo / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  EXPECT_THAT(ask_for<ResponseKind::ProjectTrust>("GetProjectTrust", path_data(repo)).named, IsEmpty());
  const std::string pp = "{\"project_path\":" + q(repo.string());
  ASSERT_EQ(answer(ask("CreateProject", "{\"name\":\"repo\",\"path\":" + q(repo.string()) + "}")), "ProjectCreated");
  ASSERT_EQ(ask_for<ResponseKind::ProjectTrust>("SetProjectTrust", pp + ",\"trusted\":true}").trusted, true);
  write(repo / "a.txt", "b\n");
  const auto done = ask_for<ResponseKind::CommitResult>("CommitChanges", pp + ",\"message\":\"m\"}");
  EXPECT_EQ(done.skipped, std::nullopt);
}

// A trusted project under git-lfs reads as plain git reads it: a file only
// touched is no change, a changed one diffs as its pointer's lines, and a
// stage stores a pointer.
TEST_F(GitDaemon, ATrustedLfsProjectReadsAsPlainGit) {
  if (!fs::exists("/usr/bin/git-lfs")) GTEST_SKIP() << "git-lfs is not installed (apt-get install git-lfs)";
  const fs::path home = daemon->home().path();
  const fs::path repo = work / "repo";
  users_git(home, home, {"lfs", "install", "--skip-repo"});
  init_repo(repo, "main");
  write(repo / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  auto binary = [&](const std::string& name, char fill) {
    std::string bytes(3100, fill);
    bytes[0] = '\0';
    write(repo / name, bytes);
  };
  binary("a.bin", 'a');
  binary("b.bin", 'b');
  users_git(home, repo, {"add", "-A"});
  users_git(home, repo, {"commit", "-q", "-m", "one"});
  const std::string pp = "{\"project_path\":" + q(repo.string());
  ASSERT_EQ(answer(ask("CreateProject", "{\"name\":\"repo\",\"path\":" + q(repo.string()) + "}")), "ProjectCreated");
  ASSERT_EQ(ask_for<ResponseKind::ProjectTrust>("SetProjectTrust", pp + ",\"trusted\":true}").trusted, true);
  fs::last_write_time(repo / "a.bin", fs::file_time_type::clock::now() + std::chrono::seconds(5));
  binary("b.bin", 'c');
  const auto listed = ask_for<ResponseKind::ChangedFileList>("ListChangedFiles", path_data(repo));
  std::vector<std::string> paths;
  for (const auto& f : listed.files) paths.push_back(f.area + " " + f.status + " " + f.path);
  EXPECT_THAT(paths, ElementsAre("unstaged modified b.bin"));
  const auto diff =
      ask_for<ResponseKind::FileDiffResult>("GetFileDiff", pp + ",\"file_path\":\"b.bin\",\"staged\":false}");
  EXPECT_EQ(diff.diff, users_git(home, repo, {"diff", "--", "b.bin"}));
  EXPECT_THAT(diff.diff, HasSubstr("+oid sha256:"));
  EXPECT_EQ(answer(ask("StageFiles", pp + ",\"paths\":[\"b.bin\"]}")), "FilesStaged");
  EXPECT_THAT(users_git(home, repo, {"cat-file", "-p", ":b.bin"}), StartsWith("version https://git-lfs"));
}

// A repository as an unpacked archive brings it: every request of the Git
// screen, each change of a project the user has not trusted and the trust
// question itself run nothing its settings, hooks or attributes name.
TEST_F(GitDaemon, AHostileRepositoryRunsNothingItNamesThroughAnyRequest) {
  testkit::HostileRepo hostile(work / "repo", work.path());
  // (that every git goes through the one runner is the process runner's
  // refusal of any other: GitGate's tests)
  const fs::path repo = hostile.repo;
  const std::string pp = "{\"project_path\":" + q(repo.string());
  const std::string wt = (repo / ".worktrees" / "t1").string();
  struct Step {
    std::string kind;
    std::string data;
  };
  const std::vector<Step> steps = {
      {"ListChangedFiles", path_data(repo)},
      {"GetFileDiff", pp + ",\"file_path\":\"a.txt\",\"staged\":false}"},
      {"GetFileDiff", pp + ",\"file_path\":\"s.txt\",\"staged\":true}"},
      {"GetGitStats", "{\"project_id\":\"p\",\"path\":" + q(repo.string()) + "}"},
      {"GetBranchDiff", pp + ",\"branch_name\":\"task/x\"}"},
      {"ListProjectWorktrees", path_data(repo)},
      {"GetWorktreeDiskUsage", path_data(repo)},
      {"GetProjectTrust", path_data(repo)},
      {"StageFiles", pp + ",\"paths\":[\"a.txt\"]}"},
      {"UnstageFiles", pp + ",\"paths\":[\"a.txt\"]}"},
      {"StageFiles", pp + ",\"paths\":[\"a.txt\"]}"},
      {"CommitChanges", pp + ",\"message\":\"m\"}"},
      {"DiscardFiles", pp + ",\"paths\":[\"b.md\"]}"},
      {"CreateTaskWorktree", pp + ",\"task_id\":\"t1\",\"task_title\":\"T\"}"},
      {"MergeWorktree", pp + ",\"branch_name\":\"task/x\",\"worktree_path\":" + q(wt) +
                            ",\"commit_message\":\"merge\",\"strategy\":\"merge\"}"},
      {"AbortMerge", path_data(repo)},
      {"CleanupStaleWorktrees", path_data(repo)},
      {"ListChangedFiles", path_data(repo)},
  };
  std::vector<std::string> answers;
  for (const auto& step : steps) {
    const auto r = ask(step.kind, step.data);
    answers.push_back(step.kind + ": " + answer(r));
    EXPECT_THAT(hostile.canaries(), IsEmpty()) << step.kind << " " << answer(r);
    hostile.clear_canaries();
  }
  // each did its work (AbortMerge has no merge to abort)
  EXPECT_THAT(answers, Contains("CommitChanges: CommitResult"));
  EXPECT_THAT(answers, Contains("CreateTaskWorktree: WorktreeCreated"));
  EXPECT_THAT(answers, Contains("MergeWorktree: WorktreeMerged"));
  EXPECT_EQ(hostile.git({"log", "-1", "--format=%s", "main"}), "Merge branch 'task/x'\n");
  EXPECT_TRUE(fs::exists(wt));

  // the answers of the changes say what did not run
  EXPECT_EQ(ask_for<ResponseKind::FilesStaged>("StageFiles", pp + ",\"paths\":[\"a.txt\"]}").hooks_off, true);
  const auto trust = ask_for<ResponseKind::ProjectTrust>("GetProjectTrust", path_data(repo));
  EXPECT_EQ(trust.trusted, std::nullopt);
  for (const char* named : {"hook pre-commit", "hook post-checkout", "hook reference-transaction"})
    EXPECT_THAT(trust.named, Contains(std::string(named)));
  std::vector<std::string> keys;
  for (const auto& n : trust.named) keys.push_back(n.substr(0, n.find(" = ")));
  for (const char* key : {"filter.evil.clean", "filter.evil.smudge", "filter.x=y.process", "merge.mine.driver",
                          "gpg.program", "commit.gpgsign", "core.sshcommand"})
    EXPECT_THAT(keys, Contains(std::string(key)));
  EXPECT_THAT(hostile.canaries(), IsEmpty());

  // a folder whose settings name nothing is not asked about
  const fs::path plain = work / "plain";
  init_repo(plain, "main");
  commit_file(plain, "x.txt", "x\n", "base");
  EXPECT_THAT(ask_for<ResponseKind::ProjectTrust>("GetProjectTrust", path_data(plain)).named, IsEmpty());
  EXPECT_EQ(ask_for<ResponseKind::FilesStaged>("StageFiles",
                                               "{\"project_path\":" + q(plain.string()) + ",\"paths\":[\"x.txt\"]}")
                .hooks_off,
            std::nullopt);
}

// The trust question names what the runner turns off in a project not
// trusted, read by the same reader: signing's key command, signing turned
// on by a key alone, and what a submodule's own settings name (a git of
// its own runs them there). What runs nothing is not named.
TEST_F(GitDaemon, TheTrustQuestionNamesWhatTheRunnerTurnsOff) {
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  commit_file(repo, "a.txt", "a\n", "base");
  run_git(repo, {"config", "gpg.ssh.defaultKeyCommand", "ssh-add -L"});
  run_git(repo, {"config", "tag.gpgSign", "no"});
  std::ofstream(repo / ".git" / "config", std::ios::app) << "[commit]\n\tgpgsign\n";
  const fs::path lib = repo / "lib";
  init_repo(lib, "main");
  commit_file(lib, "l.txt", "l\n", "lib");
  run_git(lib, {"config", "filter.sub.clean", "cat"});
  write(repo / ".gitmodules", "[submodule \"lib\"]\n\tpath = lib\n\turl = ./lib\n");

  const auto named = ask_for<ResponseKind::ProjectTrust>("GetProjectTrust", path_data(repo)).named;
  EXPECT_THAT(named, Contains(std::string("gpg.ssh.defaultkeycommand = ssh-add -L")));
  EXPECT_THAT(named, Contains(std::string("commit.gpgsign = true")));
  EXPECT_THAT(named, Contains(std::string("submodule lib: filter.sub.clean = cat")));
  EXPECT_THAT(named, Not(Contains(HasSubstr("tag.gpgsign"))));
  // the runner turns the same off for a change
  const auto overrides = git_runner::testing::overrides(repo, {"add", "-A"});
  EXPECT_THAT(overrides, Contains(std::pair<std::string, std::string>{"filter.sub.clean", ""}));
  EXPECT_THAT(overrides, Contains(std::pair<std::string, std::string>{"commit.gpgSign", "false"}));
}

// A .git that is a file naming another repository's data: no change goes
// there until the user trusts the project, and the victim's head stays.
TEST_F(GitDaemon, AGitFileLeadingToAnotherRepositoryChangesNothingThereUntilTrusted) {
  const fs::path victim = work / "victim";
  init_repo(victim, "main");
  commit_file(victim, "mine.txt", "mine\n", "victim's work");
  const std::string head = run_git(victim, {"rev-parse", "HEAD"});
  const fs::path project = work / "project";
  write(project / ".git", "gitdir: ../victim/.git\n");
  write(project / "theirs.txt", "t\n");
  const std::string pp = "{\"project_path\":" + q(project.string());

  for (const auto& [kind, data] : std::vector<std::pair<std::string, std::string>>{
           {"CommitChanges", pp + ",\"message\":\"m\"}"},
           {"StageFiles", pp + ",\"paths\":[\"theirs.txt\"]}"},
           {"DiscardFiles", pp + ",\"paths\":[\"mine.txt\"]}"},
           {"CreateTaskWorktree", pp + ",\"task_id\":\"t1\",\"task_title\":\"T\"}"},
           {"AbortMerge", path_data(project)}}) {
    const std::string got = answer(ask(kind, data));
    EXPECT_THAT(got, StartsWith("403 Refusing to change the repository of")) << kind;
    EXPECT_THAT(got, HasSubstr(".git is a file that leads outside the project")) << kind;
  }
  EXPECT_EQ(run_git(victim, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(run_git(victim, {"status", "--porcelain"}), "");
  EXPECT_FALSE(fs::exists(project / ".worktrees"));
  // a repository of its own whose core.worktree names the other folder
  const fs::path other = work / "other";
  init_repo(other, "main");
  commit_file(other, "mine.txt", "theirs\n", "base");
  run_git(other, {"config", "core.worktree", victim.string()});
  write(victim / "mine.txt", "edited, not committed\n");
  EXPECT_THAT(answer(ask("DiscardFiles", "{\"project_path\":" + q(other.string()) + ",\"paths\":[\"mine.txt\"]}")),
              HasSubstr("its git work tree lies outside the project"));
  EXPECT_EQ(read(victim / "mine.txt"), "edited, not committed\n");
  write(victim / "mine.txt", "mine\n");
  EXPECT_THAT(ask_for<ResponseKind::ProjectTrust>("GetProjectTrust", path_data(project)).named,
              Contains(HasSubstr(".git is a file that leads outside the project")));

  // a worktree git made: its repository names this folder back
  const fs::path linked = work / "linked";
  run_git(victim, {"worktree", "add", "-q", "-b", "linked", "--", linked.string()});
  write(linked / "new.txt", "n\n");
  EXPECT_THAT(ask_for<ResponseKind::ProjectTrust>("GetProjectTrust", path_data(linked)).named, IsEmpty());
  ask_for<ResponseKind::CommitResult>("CommitChanges",
                                      "{\"project_path\":" + q(linked.string()) + ",\"message\":\"linked\"}");
  EXPECT_EQ(run_git(victim, {"rev-parse", "HEAD"}), head);

  // an unregistered folder cannot be trusted; a registered one can
  EXPECT_THAT(answer(ask("SetProjectTrust", pp + ",\"trusted\":true}")), StartsWith("404 "));
  ASSERT_EQ(answer(ask("CreateProject", "{\"name\":\"p\",\"path\":" + q(project.string()) + "}")), "ProjectCreated");
  EXPECT_EQ(ask_for<ResponseKind::ProjectTrust>("SetProjectTrust", pp + ",\"trusted\":true}").trusted, true);
  ask_for<ResponseKind::CommitResult>("CommitChanges", pp + ",\"message\":\"trusted\"}");
  EXPECT_NE(run_git(victim, {"rev-parse", "HEAD"}), head);
  // the answer is kept in the project registry
  EXPECT_THAT(read(daemon->home().path() / ".corvanta" / "project_registry.json"), HasSubstr("\"git_trusted\": true"));
}

// A registered project whose .git names another repository's data: a
// narrow token reads none of the victim's text through the Git screen's
// reads; the window still may, and a pull request is refused like any
// change until the project is trusted.
TEST_F(GitDaemon, AGitFileLeadingToAnotherRepositoryIsReadOnlyByTheWindow) {
  const fs::path victim = work / "victim";
  init_repo(victim, "main");
  commit_file(victim, "secret.txt", "the victim's committed text\n", "victim");
  write(victim / "secret.txt", "the victim's committed text\nand more\n");
  const fs::path project = work / "project";
  write(project / ".git", "gitdir: ../victim/.git\n");
  ASSERT_EQ(answer(ask("CreateProject", "{\"name\":\"p\",\"path\":" + q(project.string()) + "}")), "ProjectCreated");
  const auto tokens = daemon->scoped_tokens(R"(["git"])");
  auto narrow = daemon->authenticated(tokens[0]);
  const std::string pp = q(project.string());
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"ListChangedFiles", "{\"project_path\":" + pp + "}"},
      {"GetFileDiff", "{\"project_path\":" + pp + ",\"file_path\":\"secret.txt\",\"staged\":false}"},
      {"GetGitStats", "{\"project_id\":\"\",\"path\":" + pp + "}"},
      {"ListProjectWorktrees", "{\"project_path\":" + pp + "}"}};
  for (const auto& [kind, data] : reads) {
    const auto got = ask(kind, data, narrow.get());
    EXPECT_THAT(answer(got), StartsWith("403 Refusing to read the repository of")) << kind;
    EXPECT_THAT(answer(got), Not(HasSubstr("victim's"))) << kind;
  }
  EXPECT_THAT(ask_for<ResponseKind::FileDiffResult>(
                  "GetFileDiff", "{\"project_path\":" + pp + ",\"file_path\":\"secret.txt\",\"staged\":false}")
                  .diff,
              HasSubstr("the victim's committed text"));
  EXPECT_THAT(answer(ask("CreatePullRequest",
                         "{\"project_path\":" + pp + ",\"branch_name\":\"b\",\"title\":\"t\",\"body\":\"b\"}")),
              StartsWith("403 Refusing to change the repository of"));
  EXPECT_FALSE(fs::exists(bin.path() / "gh.args"));
  // trusted, the narrow token reads it as the user said
  ask_for<ResponseKind::ProjectTrust>("SetProjectTrust", "{\"project_path\":" + pp + ",\"trusted\":true}");
  EXPECT_EQ(answer(ask("ListChangedFiles", "{\"project_path\":" + pp + "}", narrow.get())), "ChangedFileList");
}

// A project whose git data leads to another repository by a route the
// .git file itself does not show (a commondir, a .git link or gitdir: file
// to a folder inside holding that commondir, alternates naming the victim's
// objects with a ref at its commit): a narrow token gets none of the
// victim's text and changes nothing there, on every git request; the trust
// question names the route.
TEST_F(GitDaemon, GitDataLeadingToAnotherRepositoryIsRefusedToANarrowTokenOnEveryRoad) {
  const fs::path victim = work / "victim";
  init_repo(victim, "main");
  commit_file(victim, "secret.txt", "the victim's committed text\n", "victim");
  const std::string head = run_git(victim, {"rev-parse", "HEAD"});
  const auto borrowing = [&](const fs::path& git_dir) {
    write(git_dir / "HEAD", "ref: refs/heads/main\n");
    write(git_dir / "commondir", fs::relative(victim / ".git", git_dir).string() + "\n");
  };
  // a real .git folder of its own (HEAD, config), `names` of it relative
  // links into the victim's
  run_git(victim, {"pack-refs", "--all"});
  const auto linked_git = [&](const fs::path& p, const std::vector<std::string>& names) {
    write(p / ".git" / "HEAD", "ref: refs/heads/main\n");
    write(p / ".git" / "config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n");
    for (const auto& name : names)
      fs::create_symlink(fs::relative(victim / ".git" / name, p / ".git"), p / ".git" / name);
    if (std::find(names.begin(), names.end(), "objects") == names.end()) run_git(p, {"init", "-q"});
    if (std::find(names.begin(), names.end(), "refs") == names.end()) fs::create_directories(p / ".git" / "refs");
  };
  const std::string victims_index = read(victim / ".git" / "index");
  struct Fixture {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string named;  // what the refusal and the trust question say
  };
  const std::vector<Fixture> fixtures = {
      {"commondir", [&](const fs::path& p) { borrowing(p / ".git"); }, "its git common dir lies outside the project"},
      {".git link to a folder inside",
       [&](const fs::path& p) {
         borrowing(p / "inner");
         fs::create_directory_symlink("inner", p / ".git");
       },
       "its git common dir lies outside the project"},
      {"gitdir: file to a folder inside",
       [&](const fs::path& p) {
         borrowing(p / "inner");
         write(p / ".git", "gitdir: inner\n");
       },
       "its git common dir lies outside the project"},
      {"alternates",
       [&](const fs::path& p) {
         init_repo(p, "main");
         write(p / ".git/objects/info/alternates", (victim / ".git/objects").string() + "\n");
         run_git(p, {"update-ref", "refs/heads/main", head.substr(0, head.size() - 1)});
       },
       "an objects/info/alternates entry lies outside the project"},
      {"links inside a real .git: objects, refs and index",
       [&](const fs::path& p) {
         linked_git(p, {"objects", "refs", "index"});
       },
       "is a link that leads outside the project"},
      {"links inside a real .git: objects and packed-refs",
       [&](const fs::path& p) {
         linked_git(p, {"objects", "packed-refs"});
       },
       "is a link that leads outside the project"},
      {"a link inside a real .git: the index alone",
       [&](const fs::path& p) {
         init_repo(p, "main");
         fs::remove(p / ".git" / "index");
         fs::create_symlink(victim / ".git" / "index", p / ".git" / "index");
       },
       ".git/index is a link that leads outside the project"},
      {"a link inside a real .git: its config, to the user's own settings",
       [&](const fs::path& p) {
         init_repo(p, "main");
         write(work / "users-gitconfig", "[user]\n\tname = U\n");
         fs::remove(p / ".git" / "config");
         fs::create_symlink(work / "users-gitconfig", p / ".git" / "config");
       },
       ".git/config is a link that leads outside the project"},
  };
  const auto tokens = daemon->scoped_tokens(R"(["git","projects"])");
  auto narrow = daemon->authenticated(tokens[0]);
  int n = 0;
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    const fs::path project = work / ("project" + std::to_string(++n));
    fs::create_directories(project);
    f.make(project);
    write(project / "theirs.txt", "t\n");
    ASSERT_EQ(
        answer(ask("CreateProject", "{\"name\":\"p" + std::to_string(n) + "\",\"path\":" + q(project.string()) + "}")),
        "ProjectCreated");
    const std::string pp = "{\"project_path\":" + q(project.string());
    const std::vector<std::pair<std::string, std::string>> roads = {
        {"ListChangedFiles", pp + "}"},
        {"GetFileDiff", pp + ",\"file_path\":\"secret.txt\",\"staged\":false}"},
        {"GetFileDiff", pp + ",\"file_path\":\"secret.txt\",\"staged\":true}"},
        {"GetGitStats", "{\"project_id\":\"\",\"path\":" + q(project.string()) + "}"},
        {"StageFiles", pp + ",\"paths\":[\"theirs.txt\"]}"},
        {"UnstageFiles", pp + ",\"paths\":[\"secret.txt\"]}"},
        {"DiscardFiles", pp + ",\"paths\":[\"secret.txt\"]}"},
        {"CommitChanges", pp + ",\"message\":\"m\"}"},
        {"CreatePullRequest", pp + ",\"branch_name\":\"b\",\"title\":\"t\",\"body\":\"b\"}"},
        {"CreateTaskWorktree", pp + ",\"task_id\":\"t1\",\"task_title\":\"T\"}"},
        {"ListProjectWorktrees", pp + "}"},
        {"GetWorktreeDiskUsage", pp + "}"},
        {"GetBranchDiff", pp + ",\"branch_name\":\"main\"}"},
        {"MergeWorktree", pp + ",\"branch_name\":\"main\",\"worktree_path\":\"theirs.txt\",\"commit_message\":\"m\","
                               "\"strategy\":\"merge\"}"},
        {"CleanupStaleWorktrees", pp + "}"},
        {"AbortMerge", pp + "}"},
    };
    for (const auto& [kind, data] : roads) {
      const std::string got = answer(ask(kind, data, narrow.get()));
      EXPECT_THAT(got, StartsWith("403 Refusing to")) << kind;
      EXPECT_THAT(got, HasSubstr(f.named)) << kind;
      EXPECT_THAT(got, Not(HasSubstr("committed text"))) << kind;
    }
    EXPECT_FALSE(fs::exists(project / "secret.txt"));
    EXPECT_FALSE(fs::exists(project / ".worktrees"));
    EXPECT_FALSE(fs::exists(bin.path() / "gh.args"));
    EXPECT_EQ(run_git(victim, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(run_git(victim, {"status", "--porcelain"}), "");
    EXPECT_EQ(read(victim / ".git" / "index"), victims_index);
    EXPECT_EQ(run_git(victim, {"ls-tree", "-r", "--name-only", "HEAD"}), "secret.txt\n");
    EXPECT_EQ(run_git(victim, {"worktree", "list", "--porcelain"}).find("project"), std::string::npos);
    EXPECT_THAT(ask_for<ResponseKind::ProjectTrust>("GetProjectTrust", path_data(project)).named,
                Contains(HasSubstr(f.named)));
  }
}

// A project with no repository of its own, inside one of the user's (a
// home folder kept in git): to a narrow token its project is its folder,
// and the enclosing repository is none of its business; the window reads
// the nearest repository above, as documented.
TEST_F(GitDaemon, AProjectInsideAnotherRepositoryIsItsFolderToANarrowToken) {
  const fs::path home = work / "home";
  init_repo(home, "main");
  commit_file(home, "private.txt", "the user's own\n", "home");
  write(home / "private.txt", "the user's own\nchanged, not yet committed\n");
  const std::string head = run_git(home, {"rev-parse", "HEAD"});
  const fs::path project = home / "projects" / "app";
  write(project / "app.txt", "app\n");
  ASSERT_EQ(answer(ask("CreateProject", "{\"name\":\"app\",\"path\":" + q(project.string()) + "}")), "ProjectCreated");
  const auto tokens = daemon->scoped_tokens(R"(["git","projects"])");
  auto narrow = daemon->authenticated(tokens[0]);
  const std::string pp = "{\"project_path\":" + q(project.string());
  const std::string status = run_git(home, {"status", "--porcelain"});
  for (const auto& [kind, data] : std::vector<std::pair<std::string, std::string>>{
           {"ListChangedFiles", pp + "}"},
           {"GetFileDiff", pp + ",\"file_path\":\"app.txt\",\"staged\":false}"},
           {"StageFiles", pp + ",\"paths\":[\"app.txt\"]}"},
           {"CommitChanges", pp + ",\"message\":\"m\"}"}}) {
    const std::string got = answer(ask(kind, data, narrow.get()));
    EXPECT_THAT(got, StartsWith("403 Refusing to")) << kind;
    EXPECT_THAT(got, HasSubstr("the project has no repository of its own")) << kind;
    EXPECT_THAT(got, Not(HasSubstr("not yet committed"))) << kind;
  }
  EXPECT_EQ(run_git(home, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(run_git(home, {"status", "--porcelain"}), status);
  // the window's Git screen is the repository above
  const auto listed = ask_for<ResponseKind::ChangedFileList>("ListChangedFiles", pp + "}");
  EXPECT_TRUE(
      std::any_of(listed.files.begin(), listed.files.end(), [](const auto& f) { return f.path == "private.txt"; }));
}

// Trust follows the project's folder: a trusted project's task worktree
// and a repository kept beneath it are trusted with it (their commits run
// their hooks); in a project not trusted, a repository beneath it can be
// trusted by itself, and only it.
TEST_F(GitDaemon, TrustFollowsTheProjectsFolder) {
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  commit_file(repo, "a.txt", "a\n", "base");
  const fs::path canary = work / "hook-ran";
  write(repo / ".git" / "hooks" / "pre-commit", "#!/bin/sh\ntouch '" + canary.string() + "'\n");
  fs::permissions(repo / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  ASSERT_EQ(answer(ask("CreateProject", "{\"name\":\"r\",\"path\":" + q(repo.string()) + "}")), "ProjectCreated");
  ask_for<ResponseKind::ProjectTrust>("SetProjectTrust", "{\"project_path\":" + q(repo.string()) + ",\"trusted\":true}");
  const auto w = ask_for<ResponseKind::WorktreeCreated>(
      "CreateTaskWorktree", "{\"task_id\":\"t1\",\"task_title\":\"T\",\"project_path\":" + q(repo.string()) + "}");
  fs::remove(canary);
  write(fs::path(w.worktree_path) / "w.txt", "w\n");
  const auto done = ask_for<ResponseKind::CommitResult>(
      "CommitChanges", "{\"project_path\":" + q(w.worktree_path) + ",\"message\":\"in the worktree\"}");
  EXPECT_EQ(done.hooks_off, std::nullopt);
  EXPECT_TRUE(fs::exists(canary));

  fs::remove(canary);
  const fs::path nested = repo / "unpacked";
  init_repo(nested, "main");
  commit_file(nested, "n.txt", "n\n", "n");
  write(nested / ".git" / "hooks" / "pre-commit", "#!/bin/sh\ntouch '" + canary.string() + "'\n");
  fs::permissions(nested / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  write(nested / "m.txt", "m\n");
  const auto other = ask_for<ResponseKind::CommitResult>(
      "CommitChanges", "{\"project_path\":" + q(nested.string()) + ",\"message\":\"inside\"}");
  EXPECT_EQ(other.hooks_off, std::nullopt);
  EXPECT_TRUE(fs::exists(canary));

  // a project not trusted: the repository beneath it is not either, until
  // the user trusts that one by itself
  const fs::path plain = work / "plain";
  init_repo(plain, "main");
  commit_file(plain, "p.txt", "p\n", "p");
  const fs::path kept = plain / "kept";
  init_repo(kept, "main");
  commit_file(kept, "k.txt", "k\n", "k");
  write(kept / ".git" / "hooks" / "pre-commit", "#!/bin/sh\ntouch '" + canary.string() + "'\n");
  fs::permissions(kept / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  ASSERT_EQ(answer(ask("CreateProject", "{\"name\":\"plain\",\"path\":" + q(plain.string()) + "}")), "ProjectCreated");
  fs::remove(canary);
  write(kept / "k2.txt", "k\n");
  EXPECT_EQ(ask_for<ResponseKind::CommitResult>("CommitChanges",
                                                "{\"project_path\":" + q(kept.string()) + ",\"message\":\"one\"}")
                .hooks_off,
            true);
  EXPECT_FALSE(fs::exists(canary));
  EXPECT_EQ(ask_for<ResponseKind::ProjectTrust>("SetProjectTrust",
                                                "{\"project_path\":" + q(kept.string()) + ",\"trusted\":true}")
                .trusted,
            true);
  write(kept / "k3.txt", "k\n");
  EXPECT_EQ(ask_for<ResponseKind::CommitResult>("CommitChanges",
                                                "{\"project_path\":" + q(kept.string()) + ",\"message\":\"two\"}")
                .hooks_off,
            std::nullopt);
  EXPECT_TRUE(fs::exists(canary));
  // the project itself stays as it was
  EXPECT_EQ(ask_for<ResponseKind::ProjectTrust>("GetProjectTrust", path_data(plain)).trusted, std::nullopt);
}

// A repository left mid-merge, mid-rebase and mid-cherry-pick, each with a
// conflict in c.txt, read and changed through the Git screen's requests
// and compared with plain git in the same repository: the conflict is one
// entry, a commit is refused as plain git refuses it (nothing staged, the
// head where it was), and only a merge is aborted; the others are named
// with their way out and changed in nothing.
TEST_F(GitDaemon, ARepositoryInTheMiddleOfAnOperationIsReadAsGitReadsIt) {
  struct Case {
    const char* name;
    const char* start;        // what leaves c.txt in conflict, on main
    const char* in_progress;  // as the answers name it
    const char* plain_state;  // what plain git's status says is in progress
  };
  const std::vector<Case> cases = {
      {"a merge", "merge", "merge", "You have unmerged paths."},
      {"a rebase", "rebase", "rebase", "rebase in progress"},
      {"a cherry-pick", "cherry-pick", "cherry-pick", "cherry-pick"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = work / ("state" + std::to_string(++n));
    init_repo(repo, "main");
    commit_file(repo, "c.txt", "base\n", "base");
    run_git(repo, {"checkout", "-q", "-b", "side"});
    commit_file(repo, "c.txt", "side\n", "side");
    run_git(repo, {"checkout", "-q", "main"});
    commit_file(repo, "c.txt", "main\n", "main");
    const std::string start = c.start;
    if (start == "merge") (void)run_git(repo, {"merge", "-q", "side"}, false);
    if (start == "rebase") (void)run_git(repo, {"-c", "core.editor=true", "rebase", "-q", "side"}, false);
    if (start == "cherry-pick") (void)run_git(repo, {"cherry-pick", "side"}, false);
    const std::string plain = run_git(repo, {"status", "--porcelain"});
    ASSERT_EQ(plain, "UU c.txt\n");
    ASSERT_THAT(run_git(repo, {"status"}), HasSubstr(c.plain_state));
    const std::string head = run_git(repo, {"rev-parse", "HEAD"});
    const std::string unmerged = run_git(repo, {"ls-files", "-u"});
    const std::string pp = "{\"project_path\":" + q(repo.string());

    // one entry, as plain git's "UU"
    const auto list = ask_for<ResponseKind::ChangedFileList>("ListChangedFiles", path_data(repo));
    ASSERT_EQ(list.files.size(), 1u);
    EXPECT_EQ(list.files[0].path, "c.txt");
    EXPECT_EQ(list.files[0].status, "conflicted");
    EXPECT_EQ(list.files[0].area, "unmerged");
    ASSERT_TRUE(list.conflicts.has_value());
    EXPECT_EQ(list.conflicts->at(0).words, "both modified");

    // what is in progress, told apart
    const auto worktrees = ask_for<ResponseKind::WorktreeList>("ListProjectWorktrees", path_data(repo));
    EXPECT_EQ(worktrees.in_progress, c.in_progress);
    EXPECT_EQ(worktrees.merging, start == "merge" ? std::optional(true) : std::nullopt);
    EXPECT_EQ(
        ask_for<ResponseKind::GitStatsResult>("GetGitStats", "{\"project_id\":\"p\",\"path\":" + q(repo.string()) + "}")
            .in_progress,
        c.in_progress);

    // a commit would take the conflict markers as the resolution: refused
    // as plain git refuses it, nothing staged
    const std::string commit = answer(ask("CommitChanges", pp + ",\"message\":\"m\"}"));
    EXPECT_THAT(commit, StartsWith("409 Committing is not possible because you have unmerged files: c.txt"));
    EXPECT_EQ(run_git(repo, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(run_git(repo, {"ls-files", "-u"}), unmerged);

    const std::string aborted = answer(ask("AbortMerge", path_data(repo)));
    if (start == "merge") {
      EXPECT_EQ(aborted, "Ok Merge aborted");
      EXPECT_EQ(run_git(repo, {"status", "--porcelain"}), "");
      EXPECT_EQ(run_git(repo, {"rev-parse", "HEAD"}), head);
    } else {
      EXPECT_THAT(aborted, StartsWith("500 git merge --abort: There is no merge to abort: a " + start +
                                      " is in progress: finish it with git " + start + " --continue"));
      // nothing changed: plain git's status is as it was
      EXPECT_EQ(run_git(repo, {"status", "--porcelain"}), plain);
      EXPECT_EQ(run_git(repo, {"ls-files", "-u"}), unmerged);
      EXPECT_THAT(run_git(repo, {"status"}), HasSubstr(c.plain_state));
    }
  }
}

// Files that have no committed version (untracked, newly added, or all of
// them in a repository with no commit) are not discarded: the request
// changes nothing and says why in words, where git would answer with its
// own "pathspec did not match" or "invalid reference".
TEST_F(GitDaemon, DiscardingAFileWithNoCommittedVersionChangesNothingAndSaysWhy) {
  const fs::path empty = work / "empty";
  init_repo(empty, "main");
  write(empty / "first.txt", "1\n");
  EXPECT_EQ(answer(ask("DiscardFiles", "{\"project_path\":" + q(empty.string()) + ",\"paths\":[\"first.txt\"]}")),
            "409 Nothing was discarded: this repository has no commits yet, so no file has a committed version to go "
            "back to");
  EXPECT_EQ(read(empty / "first.txt"), "1\n");

  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  commit_file(repo, "kept.txt", "k\n", "base");
  write(repo / "kept.txt", "changed\n");
  write(repo / "fresh.txt", "fresh\n");
  write(repo / "added.txt", "added\n");
  run_git(repo, {"add", "added.txt"});
  const std::string status = run_git(repo, {"status", "--porcelain"});
  const std::string pp = "{\"project_path\":" + q(repo.string());
  for (const char* paths : {R"(["fresh.txt"])", R"(["added.txt"])", R"(["kept.txt","fresh.txt","added.txt"])"}) {
    const std::string got = answer(ask("DiscardFiles", pp + ",\"paths\":" + paths + "}"));
    EXPECT_THAT(got, StartsWith("409 Nothing was discarded: ")) << paths;
    EXPECT_THAT(got, HasSubstr("no committed version to go back to")) << paths;
    EXPECT_THAT(got, Not(HasSubstr("kept.txt"))) << paths;
    EXPECT_EQ(run_git(repo, {"status", "--porcelain"}), status) << paths;
  }
  // a file the commit has goes back to it
  EXPECT_EQ(answer(ask("DiscardFiles", pp + ",\"paths\":[\"kept.txt\"]}")), "FilesDiscarded");
  EXPECT_EQ(read(repo / "kept.txt"), "k\n");
}

// In a project not trusted, what its settings would have run, and what the
// runner may not fetch, is said beside the answer, never answered as
// something else; trusted, the same requests answer as plain git.
TEST_F(GitDaemon, AnUntrustedProjectSaysWhatItCouldNotLookAt) {
  // a textconv driver of the project's, a dirty submodule, and a stand-in
  // for the user's large-file filter
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  // (the filter stores what it is given in capitals, as a large-file filter
  // stores a pointer in place of the file)
  write(daemon->home().path() / ".gitconfig", "[filter \"big\"]\n\tclean = tr a-z A-Z\n\tsmudge = tr A-Z a-z\n");
  write(repo / ".gitattributes", "*.conv diff=upper\n*.big filter=big\n");
  run_git(repo, {"config", "diff.upper.textconv", "tr a-z A-Z <"});
  run_git(repo, {"add", ".gitattributes"});
  commit_file(repo, "t.conv", "lower\n", "conv");
  write(repo / "b.big", "big\n");
  run_git(repo, {"-c", "filter.big.clean=tr a-z A-Z", "add", "b.big"});
  run_git(repo, {"commit", "-q", "-m", "big"});
  const fs::path sub = work / "lib";
  init_repo(sub, "main");
  commit_file(sub, "l.txt", "l\n", "l");
  run_git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "lib"});
  run_git(repo, {"commit", "-q", "-m", "sub"});
  write(repo / "t.conv", "lower\nmore\n");
  write(repo / "lib" / "l.txt", "dirty\n");
  fs::last_write_time(repo / "b.big", fs::file_time_type::clock::now() + std::chrono::seconds(5));
  const std::string pp = "{\"project_path\":" + q(repo.string());

  const auto list = ask_for<ResponseKind::ChangedFileList>("ListChangedFiles", path_data(repo));
  ASSERT_TRUE(list.notes.has_value());
  EXPECT_THAT(*list.notes, Contains(HasSubstr("The submodule lib was not looked into")));
  ASSERT_TRUE(list.unknown.has_value());
  EXPECT_TRUE(std::any_of(list.unknown->begin(), list.unknown->end(), [](const auto& u) {
    return u.path == "b.big" && u.words.find("The filter big did not run") != std::string::npos;
  }));
  const auto diff =
      ask_for<ResponseKind::FileDiffResult>("GetFileDiff", pp + ",\"file_path\":\"t.conv\",\"staged\":false}");
  EXPECT_THAT(diff.diff, HasSubstr("+more"));
  ASSERT_TRUE(diff.notes.has_value());
  EXPECT_THAT(*diff.notes, Contains(HasSubstr("The textconv driver upper did not run")));
  const auto submodule =
      ask_for<ResponseKind::FileDiffResult>("GetFileDiff", pp + ",\"file_path\":\"lib\",\"staged\":false}");
  ASSERT_TRUE(submodule.notes.has_value());
  EXPECT_THAT(*submodule.notes, Contains(HasSubstr("The submodule lib was not looked into")));
  // an untracked file's empty diff says nothing of a filter
  write(repo / "new.big", "new\n");
  EXPECT_EQ(ask_for<ResponseKind::FileDiffResult>("GetFileDiff", pp + ",\"file_path\":\"new.big\",\"staged\":false}")
                .filter_not_run,
            std::nullopt);

  // trusted, plain git's answers: the touched file is no change, the
  // submodule is listed, the diff is the textconv's
  ASSERT_EQ(answer(ask("CreateProject", "{\"name\":\"r\",\"path\":" + q(repo.string()) + "}")), "ProjectCreated");
  ask_for<ResponseKind::ProjectTrust>("SetProjectTrust", pp + ",\"trusted\":true}");
  const auto trusted = ask_for<ResponseKind::ChangedFileList>("ListChangedFiles", path_data(repo));
  std::vector<std::string> seen;
  for (const auto& f : trusted.files) seen.push_back(f.area + " " + f.path);
  EXPECT_THAT(seen, ElementsAre("unstaged lib", "unstaged t.conv", "untracked new.big"));
  EXPECT_EQ(trusted.unknown, std::nullopt);
  EXPECT_EQ(trusted.notes, std::nullopt);
  EXPECT_THAT(
      ask_for<ResponseKind::FileDiffResult>("GetFileDiff", pp + ",\"file_path\":\"t.conv\",\"staged\":false}").diff,
      HasSubstr("+MORE"));
}

// A blobless partial clone not trusted: what the Git screen would need its
// lazy fetch for is said (the diff's earlier version, the counts), where
// git itself fails with its transport's words; trusted, it fetches and
// answers as plain git.
TEST_F(GitDaemon, AnUntrustedPartialCloneSaysWhatItWouldHaveFetched) {
  const fs::path origin = work / "origin";
  init_repo(origin, "main");
  commit_file(origin, "a.txt", "one\ntwo\nthree\n", "base");
  run_git(origin, {"config", "uploadpack.allowFilter", "true"});
  const fs::path clone = work / "clone";
  run_git(work.path(),
          {"clone", "-q", "--no-checkout", "--filter=blob:none", "file://" + origin.string(), clone.string()});
  run_git(clone, {"reset", "-q"});
  write(clone / "a.txt", "one\nTWO\nthree\nfour\n");
  run_git(clone, {"add", "a.txt"});
  const std::string pp = "{\"project_path\":" + q(clone.string());
  const auto diff =
      ask_for<ResponseKind::FileDiffResult>("GetFileDiff", pp + ",\"file_path\":\"a.txt\",\"staged\":true}");
  EXPECT_EQ(diff.diff, "");
  ASSERT_TRUE(diff.notes.has_value());
  EXPECT_THAT(*diff.notes, Contains(HasSubstr("An earlier version of a.txt is not here yet (a partial clone)")));
  const auto list = ask_for<ResponseKind::ChangedFileList>("ListChangedFiles", path_data(clone));
  ASSERT_TRUE(list.unknown.has_value());
  EXPECT_TRUE(std::any_of(list.unknown->begin(), list.unknown->end(),
                          [](const auto& u) { return u.path == "a.txt" && u.area == "staged"; }));
  // trusted: the lazy fetch brings the earlier version, as plain git's
  ASSERT_EQ(answer(ask("CreateProject", "{\"name\":\"c\",\"path\":" + q(clone.string()) + "}")), "ProjectCreated");
  ask_for<ResponseKind::ProjectTrust>("SetProjectTrust", pp + ",\"trusted\":true}");
  const auto fetched =
      ask_for<ResponseKind::FileDiffResult>("GetFileDiff", pp + ",\"file_path\":\"a.txt\",\"staged\":true}");
  EXPECT_EQ(fetched.diff, run_git(clone, {"diff", "--cached", "--", "a.txt"}));
  EXPECT_THAT(fetched.diff, HasSubstr("+TWO"));
}

// A task worktree refused before it is made writes nothing (no
// .worktrees, no exclude line); one made and merged leaves no empty
// .worktrees behind.
TEST_F(GitDaemon, ATaskWorktreeRefusedWritesNothingAndAMergedOneLeavesNoFolder) {
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  commit_file(repo, "a.txt", "a\n", "base");
  // the user's own hooks folder, with a post-checkout hook
  const fs::path hooks = work / "users-hooks";
  write(hooks / "post-checkout", "#!/bin/sh\nexit 0\n");
  fs::permissions(hooks / "post-checkout", fs::perms::owner_all);
  write(daemon->home().path() / ".gitconfig", "[core]\n\thooksPath = " + hooks.string() + "\n");
  const std::string exclude = read(repo / ".git" / "info" / "exclude");
  const std::string create = "{\"project_path\":" + q(repo.string()) + ",\"task_id\":\"t1\",\"task_title\":\"T\"}";
  const std::string refused = answer(ask("CreateTaskWorktree", create));
  EXPECT_THAT(refused, StartsWith("403 This change needs " + (hooks / "post-checkout").string()));
  EXPECT_FALSE(fs::exists(repo / ".worktrees"));
  EXPECT_EQ(read(repo / ".git" / "info" / "exclude"), exclude);
  EXPECT_EQ(run_git(repo, {"branch", "--list", "task/*"}), "");

  fs::remove(daemon->home().path() / ".gitconfig");
  const auto made = ask_for<ResponseKind::WorktreeCreated>("CreateTaskWorktree", create);
  commit_file(made.worktree_path, "w.txt", "w\n", "work");
  ask_for<ResponseKind::WorktreeMerged>(
      "MergeWorktree", "{\"project_path\":" + q(repo.string()) + ",\"branch_name\":\"task/t1\",\"worktree_path\":" +
                           q(made.worktree_path) + ",\"commit_message\":\"m\",\"strategy\":\"merge\"}");
  EXPECT_TRUE(fs::exists(repo / "w.txt"));
  EXPECT_FALSE(fs::exists(repo / ".worktrees"));
}

// A change that needs several of the user's own programs names them all.
TEST_F(GitDaemon, ARefusalNamesEveryProgramTheChangeNeeds) {
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  commit_file(repo, "a.txt", "a\n", "base");
  const fs::path hooks = work / "users-hooks";
  write(hooks / "pre-commit", "#!/bin/sh\nexit 0\n");
  fs::permissions(hooks / "pre-commit", fs::perms::owner_all);
  write(daemon->home().path() / ".gitconfig",
        "[core]\n\thooksPath = " + hooks.string() + "\n[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = my-gpg\n");
  write(repo / "b.txt", "b\n");
  const std::string got = answer(ask("CommitChanges", "{\"project_path\":" + q(repo.string()) + ",\"message\":\"m\"}"));
  EXPECT_THAT(got,
              StartsWith("403 This change needs " + (hooks / "pre-commit").string() +
                         " (core.hooksPath in your git settings) and my-gpg (commit.gpgSign in your git settings)"));
  EXPECT_THAT(got, HasSubstr("trust this project to let them run"));
  EXPECT_EQ(run_git(repo, {"status", "--porcelain"}), "?? b.txt\n");
}

// In a project not trusted, a commit its pre-commit hook would refuse is
// made without it, and the answer says so in plain words.
TEST_F(GitDaemon, AnUntrustedCommitSaysWhatItSkipped) {
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  commit_file(repo, "a.txt", "a\n", "base");
  write(repo / ".git" / "hooks" / "pre-commit", "#!/bin/sh\necho 'lint failed' >&2\nexit 1\n");
  fs::permissions(repo / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  run_git(repo, {"config", "commit.gpgSign", "true"});
  write(repo / "b.txt", "b\n");
  const auto done = ask_for<ResponseKind::CommitResult>(
      "CommitChanges", "{\"project_path\":" + q(repo.string()) + ",\"message\":\"unhooked\"}");
  EXPECT_EQ(done.hooks_off, true);
  ASSERT_TRUE(done.skipped.has_value());
  EXPECT_THAT(*done.skipped, Contains(std::string("pre-commit hook not run: this project is not trusted")));
  EXPECT_THAT(*done.skipped, Contains(std::string("signing off: this project is not trusted")));
}

// A commit that git refuses (no name and email known) changes nothing: the
// index is as it was before, what the user had staged still staged, and
// the error says what to do.
TEST_F(GitDaemon, AFailedCommitLeavesTheIndexAsItWas) {
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  commit_file(repo, "a.txt", "a\n", "base");
  run_git(repo, {"config", "--unset", "user.name"});
  run_git(repo, {"config", "--unset", "user.email"});
  run_git(repo, {"config", "user.useConfigOnly", "true"});
  write(repo / "s.txt", "staged by the user\n");
  run_git(repo, {"add", "--", "s.txt"});
  write(repo / "__pycache__" / "m.cpython-311.pyc", "\x01\x02");
  write(repo / "a.txt", "changed, not staged\n");
  const std::string before = run_git(repo, {"diff", "--cached", "--name-only"});
  const std::string got = answer(ask("CommitChanges", "{\"project_path\":" + q(repo.string()) + ",\"message\":\"m\"}"));
  EXPECT_THAT(got, StartsWith("500 "));
  EXPECT_THAT(got, HasSubstr("git config --global user.name"));
  EXPECT_EQ(run_git(repo, {"diff", "--cached", "--name-only"}), before);
  EXPECT_EQ(run_git(repo, {"status", "--porcelain", "--untracked-files=all"}),
            " M a.txt\nA  s.txt\n?? __pycache__/m.cpython-311.pyc\n");
}

// The repository is outside input: a link it ships where the index's copy
// might go, or as its index, leads the copy nowhere outside it.
TEST_F(GitDaemon, TheIndexsCopyFollowsNoLinkTheRepositoryPlanted) {
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  commit_file(repo, "a.txt", "a\n", "base");
  run_git(repo, {"config", "--unset", "user.name"});
  run_git(repo, {"config", "--unset", "user.email"});
  run_git(repo, {"config", "user.useConfigOnly", "true"});
  const fs::path victim = work / "victim.txt";
  write(victim, "the user's own file\n");
  fs::create_symlink(victim, repo / ".git" / "index.corvanta-kept");
  write(repo / "a.txt", "changed\n");
  const std::string got = answer(ask("CommitChanges", "{\"project_path\":" + q(repo.string()) + ",\"message\":\"m\"}"));
  // a link inside .git that leads out: nothing is changed there
  EXPECT_THAT(got, StartsWith("403 "));
  EXPECT_THAT(got, HasSubstr("index.corvanta-kept is a link that leads outside the project"));
  EXPECT_EQ(read(victim), "the user's own file\n");
  EXPECT_EQ(run_git(repo, {"diff", "--cached", "--name-only"}), "");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(repo / ".git"))
    if (e.path().filename().string().starts_with("index.corvanta-kept-")) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, IsEmpty()) << "the copy outlived the commit";
}

// A write cut short leaves ".<name>.tmp-XXXXXX" beside its file: a commit of
// everything never takes it in, a name merely like it goes in.
TEST_F(GitDaemon, CommitsLeaveCutWritesTemporaryFilesOut) {
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  commit_file(repo, "f3.txt", "old\n", "base");
  write(repo / ".f3.txt.tmp-Ab3xY9", std::string(4096, 'x'));
  write(repo / "sub" / ".notes.md.tmp-000000", "half\n");
  write(repo / "sub" / "notes.md", "notes\n");
  write(repo / ".f3.txt.tmp-abc", "kept: five letters is no temporary name\n");
  write(repo / ".tmp-ABCDEF", "kept: no file name before the marker\n");
  ask_for<ResponseKind::CommitResult>("CommitChanges", "{\"project_path\":" + q(repo.string()) + ",\"message\":\"m\"}");
  EXPECT_EQ(run_git(repo, {"ls-tree", "-r", "--name-only", "HEAD"}),
            ".f3.txt.tmp-abc\n.tmp-ABCDEF\nf3.txt\nsub/notes.md\n");
  // from a folder below the top the names are the top's too
  const fs::path below = repo / "sub";
  write(below / ".again.txt.tmp-Zz9Zz9", "half\n");
  write(below / "again.txt", "a\n");
  ask_for<ResponseKind::CommitResult>("CommitChanges", "{\"project_path\":" + q(below.string()) + ",\"message\":\"n\"}");
  EXPECT_EQ(run_git(repo, {"ls-tree", "-r", "--name-only", "HEAD", "--", "sub"}), "sub/again.txt\nsub/notes.md\n");
}

// More paths than one command line holds (Linux: 2 MiB, environment
// included): every one of them is staged.
TEST_F(GitDaemon, StagingMorePathsThanOneCommandLineHolds) {
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  commit_file(repo, "base.md", "base\n", "base");
  std::string paths = "[";
  const std::size_t count = 12000;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = std::to_string(i) + std::string(200, 'n') + ".txt";
    std::ofstream(repo / name) << "x\n";
    paths += (i ? ",\"" : "\"") + name + "\"";
  }
  paths += "]";
  const auto staged = ask("StageFiles", "{\"project_path\":" + q(repo.string()) + ",\"paths\":" + paths + "}");
  ASSERT_NE(protocol::record_of<ResponseKind::FilesStaged>(staged), nullptr) << answer(staged);
  EXPECT_EQ(protocol::record_of<ResponseKind::FilesStaged>(staged)->count, count);
  const std::string index = run_git(repo, {"diff", "--cached", "--name-only", "-z"});
  EXPECT_EQ(static_cast<std::size_t>(std::count(index.begin(), index.end(), '\0')), count);
}

TEST_F(GitDaemon, PathsOfAnyLettersRoundTripThroughListingStagingAndDiffs) {
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  commit_file(repo, "base.md", "base\n", "base");
  const std::vector<std::string> names = {"grüße.txt",    "tab\there.txt", "quote\"d.txt", "back\\slash.txt",
                                          " spaced .txt", "*.txt",         ":colon.txt",   "dir/ünter.txt"};
  for (const auto& name : names) write(repo / name, "hello\n");
  const std::string pp = "{\"project_path\":" + q(repo.string());

  std::vector<std::string> staged_so_far;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto list = ask_for<ResponseKind::ChangedFileList>("ListChangedFiles", path_data(repo));
    bool untracked = false;
    for (const auto& f : list.files) untracked = untracked || (f.area == "untracked" && f.path == name);
    EXPECT_TRUE(untracked);

    const auto staged = ask("StageFiles", pp + ",\"paths\":[" + js(name) + "]}");
    ASSERT_NE(protocol::record_of<ResponseKind::FilesStaged>(staged), nullptr) << answer(staged);
    staged_so_far.push_back(name);
    // exactly the files named so far are staged, each with its one line
    list = ask_for<ResponseKind::ChangedFileList>("ListChangedFiles", path_data(repo));
    std::vector<std::string> in_index;
    for (const auto& f : list.files) {
      if (f.area != "staged") continue;
      in_index.push_back(f.path);
      EXPECT_EQ(f.status, "added");
      EXPECT_EQ(f.lines_added, 1u) << f.path;
    }
    std::sort(in_index.begin(), in_index.end());
    auto expected = staged_so_far;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(in_index, expected);

    const auto diff = ask("GetFileDiff", pp + ",\"file_path\":" + js(name) + ",\"staged\":true}");
    const auto* d = protocol::record_of<ResponseKind::FileDiffResult>(diff);
    ASSERT_NE(d, nullptr) << answer(diff);
    EXPECT_THAT(d->diff, HasSubstr("\n+hello\n"));
    EXPECT_EQ(d->file_path, name);
  }
}

TEST_F(GitDaemon, WorktreesNeverGoThroughALinkNorRemoveOutsideTheRepository) {
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  commit_file(repo, "a.txt", "1\n", "base");
  // a clone that brings a ".worktrees" link to another folder
  const fs::path elsewhere = work / "elsewhere";
  write(elsewhere / "t-1/precious.txt", "keep\n");
  fs::create_symlink(elsewhere, repo / ".worktrees");
  run_git(repo, {"add", ".worktrees"});
  run_git(repo, {"commit", "-q", "-m", "link"});
  EXPECT_EQ(answer(ask("CreateTaskWorktree",
                       "{\"task_id\":\"t 1\",\"task_title\":\"T\",\"project_path\":" + q(repo.string()) + "}")),
            "400 Refusing to make a worktree through the symbolic link " + (repo / ".worktrees").string());
  EXPECT_EQ(read(elsewhere / "t-1/precious.txt"), "keep\n");
  EXPECT_FALSE(fs::exists(elsewhere / "t-1/a.txt"));
  EXPECT_EQ(run_git(repo, {"branch", "--list", "task/t-1"}), "");

  // a worktree the user made beside the repository, idle and clean: neither
  // the clean-up nor a merge of its branch removes it
  const fs::path mine = work / "mine";
  run_git(repo, {"worktree", "add", "-q", "-b", "feature", "--", mine.string()});
  back_date(mine, std::chrono::hours(8 * 24));
  const auto cleaned = ask_for<ResponseKind::StaleWorktreesCleaned>("CleanupStaleWorktrees", path_data(repo));
  EXPECT_EQ(cleaned.removed_count, 0u);
  EXPECT_TRUE(fs::exists(mine / "a.txt"));
  const auto merged = ask("MergeWorktree", "{\"project_path\":" + q(repo.string()) +
                                               ",\"branch_name\":\"feature\",\"worktree_path\":" + q(mine.string()) +
                                               ",\"commit_message\":\"m\",\"strategy\":\"plain\"}");
  ASSERT_NE(protocol::record_of<ResponseKind::WorktreeMerged>(merged), nullptr) << answer(merged);
  EXPECT_TRUE(fs::exists(mine / "a.txt"));
  EXPECT_EQ(run_git(repo, {"branch", "--list", "feature"}), "+ feature\n");  // checked out in mine
}

TEST_F(GitDaemon, SquashMergesLeaveTheUsersStagedFilesAlone) {
  const fs::path repo = work / "repo";
  init_repo(repo, "main");
  commit_file(repo, "a.txt", "1\n", "base");
  const auto sq = ask_for<ResponseKind::WorktreeCreated>(
      "CreateTaskWorktree", "{\"task_id\":\"sq\",\"task_title\":\"T\",\"project_path\":" + q(repo.string()) + "}");
  commit_file(sq.worktree_path, "s.txt", "s\n", "work");
  // the user's own change, staged for a commit of their own
  write(repo / "mine.txt", "mine\n");
  write(repo / "a.txt", "1\nmine\n");
  run_git(repo, {"add", "mine.txt", "a.txt"});
  const std::string head = run_git(repo, {"rev-parse", "HEAD"});
  const std::string merge = "{\"project_path\":" + q(repo.string()) +
                            ",\"branch_name\":\"task/sq\",\"worktree_path\":" + q(sq.worktree_path) +
                            ",\"commit_message\":\"Squashed\",\"strategy\":\"squash\"}";

  EXPECT_EQ(answer(ask("MergeWorktree", merge)),
            "409 Cannot squash-merge task/sq: the main working tree has staged changes (a.txt, mine.txt); "
            "commit or unstage them first");
  EXPECT_EQ(run_git(repo, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(run_git(repo, {"diff", "--cached", "--name-only"}), "a.txt\nmine.txt\n");
  EXPECT_TRUE(fs::exists(fs::path(sq.worktree_path) / "s.txt"));

  // unstaged, the merge commits the branch's change alone
  run_git(repo, {"reset", "-q"});
  const auto r = ask("MergeWorktree", merge);
  const auto* merged = protocol::record_of<ResponseKind::WorktreeMerged>(r);
  ASSERT_NE(merged, nullptr) << answer(r);
  EXPECT_EQ(merged->error, std::nullopt);
  EXPECT_EQ(run_git(repo, {"diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD"}), "s.txt\n");
  EXPECT_EQ(read(repo / "a.txt"), "1\nmine\n");
  EXPECT_EQ(read(repo / "mine.txt"), "mine\n");
}

TEST_F(GitDaemon, DataThatDoesNotReadIsAnsweredAsAnUnknownKind) {
  EXPECT_EQ(answer(response(daemon->request(*ws, "bad", "StageFiles", "[\"/p\",[]]"))),
            "501 Unknown request kind: StageFiles");
  // a number out of its field's range is a bad request that says why
  EXPECT_EQ(answer(response(daemon->request(*ws, "bad2", "UpdateWorktreeSettings",
                                            "{\"project_path\":\"/p\",\"enabled\":true,\"max_disk_mb\":-1}"))),
            "400 Invalid UpdateWorktreeSettings: invalid value: integer `-1`, expected u32");
}

}  // namespace
}  // namespace corvanta::daemon::handlers::git
