// Where a folder's repository lies, from git's own answers, on real
// repositories: ordinary ones, git's linked worktrees and submodules stay;
// a common dir, a .git link or file, a worktree entry or an alternates
// entry that leads to another repository is named.

#include "corvanta/git_runner/repository_place.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/git_runner/git_runner.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/plain_git.h"

namespace corvanta::git_runner {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string git(const fs::path& dir, std::vector<std::string> args) {
  process::Command cmd{"git", std::move(args)};
  cmd.cwd = dir;
  auto r = testkit::run_plain(cmd);
  if (!r.status.success()) throw std::runtime_error("git failed: " + r.err);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void repo_with_commit(const fs::path& dir) {
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  git(dir, {"config", "user.name", "T"});
  git(dir, {"config", "user.email", "t@example.com"});
  write(dir / "f.txt", "text of " + dir.filename().string() + "\n");
  git(dir, {"add", "f.txt"});
  git(dir, {"commit", "-q", "-m", "base"});
}

// A .git folder with only HEAD and a commondir to the victim's data.
void borrowed_common_dir(const fs::path& git_dir, const fs::path& victim) {
  write(git_dir / "HEAD", "ref: refs/heads/main\n");
  write(git_dir / "commondir", fs::relative(victim / ".git", git_dir).string() + "\n");
}

TEST(RepositoryPlace, GitsOwnAnswersSayWhetherTheDataLeadsOut) {
  testkit::TempDir tmp;
  const fs::path victim = tmp / "victim";
  repo_with_commit(victim);

  struct Case {
    std::string name;
    // makes the project folder; answers the folder to ask about
    std::function<fs::path(const fs::path&)> make;
    std::string leads_out;  // empty: stays
  };
  const std::vector<Case> cases = {
      {"ordinary", [](const fs::path& p) { return repo_with_commit(p), p; }, ""},
      {"a folder below an ordinary repository",
       [](const fs::path& p) {
         repo_with_commit(p);
         fs::create_directories(p / "sub");
         return p / "sub";
       },
       ""},
      {"git's own linked worktree, outside its repository",
       [&](const fs::path& p) {
         git(victim, {"worktree", "add", "-q", "-b", "linked-" + p.filename().string(), "--", p.string()});
         return p;
       },
       ""},
      {"a task worktree inside its repository",
       [](const fs::path& p) {
         repo_with_commit(p);
         git(p, {"worktree", "add", "-q", "-b", "task/t", "--", (p / ".worktrees/t").string()});
         return p / ".worktrees/t";
       },
       ""},
      {"a submodule",
       [&](const fs::path& p) {
         repo_with_commit(p);
         git(p, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", victim.string(), "lib"});
         return p / "lib";
       },
       ""},
      {"the repository of a project that has a submodule",
       [&](const fs::path& p) {
         repo_with_commit(p);
         git(p, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", victim.string(), "lib"});
         return p;
       },
       ""},
      {"commondir to the victim",
       [&](const fs::path& p) {
         borrowed_common_dir(p / ".git", victim);
         return p;
       },
       "its git common dir lies outside the project"},
      {".git link to a folder inside holding that commondir",
       [&](const fs::path& p) {
         borrowed_common_dir(p / "inner", victim);
         fs::create_directories(p);
         fs::create_directory_symlink("inner", p / ".git");
         return p;
       },
       "its git common dir lies outside the project"},
      {"gitdir: file to a folder inside holding that commondir",
       [&](const fs::path& p) {
         borrowed_common_dir(p / "inner", victim);
         write(p / ".git", "gitdir: inner\n");
         return p;
       },
       "its git common dir lies outside the project"},
      {"gitdir: file to the victim's data",
       [&](const fs::path& p) {
         write(p / ".git", "gitdir: " + (victim / ".git").string() + "\n");
         return p;
       },
       ".git is a file that leads outside the project"},
      {".git link to the victim's data",
       [&](const fs::path& p) {
         fs::create_directories(p);
         fs::create_directory_symlink(victim / ".git", p / ".git");
         return p;
       },
       ".git is a link that leads outside the project"},
      {"alternates naming the victim's objects",
       [&](const fs::path& p) {
         fs::create_directories(p);
         git(p, {"init", "-q", "-b", "main"});
         write(p / ".git/objects/info/alternates", (victim / ".git/objects").string() + "\n");
         git(p, {"update-ref", "refs/heads/main", git(victim, {"rev-parse", "HEAD"})});
         return p;
       },
       "an objects/info/alternates entry lies outside the project"},
      {"alternates inside leading on to the victim's objects",
       [&](const fs::path& p) {
         fs::create_directories(p);
         git(p, {"init", "-q", "-b", "main"});
         write(p / "store/info/alternates", (victim / ".git/objects").string() + "\n");
         write(p / ".git/objects/info/alternates", "\"../../store\"\n");
         return p;
       },
       "an objects/info/alternates entry lies outside the project"},
      {"http-alternates",
       [](const fs::path& p) {
         repo_with_commit(p);
         write(p / ".git/objects/info/http-alternates", "http://example.invalid/objects\n");
         return p;
       },
       "http-alternates"},
      {"a worktree entry naming the victim",
       [&](const fs::path& p) {
         repo_with_commit(p);
         write(p / ".git/worktrees/evil/gitdir", (victim / ".git").string() + "\n");
         write(p / ".git/worktrees/evil/HEAD", "ref: refs/heads/main\n");
         write(p / ".git/worktrees/evil/commondir", "../..\n");
         return p;
       },
       "a worktree of its repository lies outside the project"},
      {"a FIFO as a worktree's gitdir",
       [](const fs::path& p) {
         repo_with_commit(p);
         fs::create_directories(p / ".git/worktrees/stuck");
         if (::mkfifo((p / ".git/worktrees/stuck/gitdir").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
         return p;
       },
       "a worktree entry of its repository cannot be read"},
      {"a FIFO as the alternates",
       [](const fs::path& p) {
         repo_with_commit(p);
         if (::mkfifo((p / ".git/objects/info/alternates").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
         return p;
       },
       "its objects/info/alternates cannot be read as git reads it"},
      {"core.worktree naming the victim",
       [&](const fs::path& p) {
         repo_with_commit(p);
         git(p, {"config", "core.worktree", victim.string()});
         return p;
       },
       "its git work tree lies outside the project"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path asked = c.make(tmp / ("p" + std::to_string(++n)));
    // as the window judges it: the repository git finds from the folder
    const RepositoryPlace place = judge_place(asked, Reach::window);
    if (c.leads_out.empty()) {
      EXPECT_EQ(place.leads_out, std::nullopt) << c.name;
      ASSERT_TRUE(place.found) << c.name;
      // what git itself answers there
      EXPECT_EQ(place.git_dir, fs::canonical(git(asked, {"rev-parse", "--absolute-git-dir"}))) << c.name;
      EXPECT_EQ(place.work_tree, fs::canonical(git(asked, {"rev-parse", "--show-toplevel"}))) << c.name;
    } else {
      ASSERT_TRUE(place.leads_out) << c.name;
      EXPECT_THAT(*place.leads_out, HasSubstr(c.leads_out)) << c.name;
    }
  }
  // a .git folder git takes for no repository, and no repository above:
  // nothing is found, nothing is named
  fs::create_directories(tmp / "not-yet/.git/hooks");
  EXPECT_EQ(judge_place(tmp / "not-yet", Reach::window).found, false);
  EXPECT_EQ(judge_place(tmp / "not-yet", Reach::window).leads_out, std::nullopt);
  EXPECT_EQ(judge_place(tmp / "nothing", Reach::window).found, false);
}

// A repository opened is judged once: a .git changed after the judgement
// does not move git to the victim, in the request or in a worker of it.
TEST(RepositoryPlace, ARunUsesTheDirectoriesJudged) {
  testkit::TempDir tmp;
  const fs::path victim = tmp / "victim";
  repo_with_commit(victim);
  const fs::path project = tmp / "project";
  repo_with_commit(project);
  PlaceScope scope(Reach::project);
  const auto repo = Repository::open(project);
  const auto ask_common = [&] {
    return Repository::open(project)->git({"rev-parse", "--path-format=absolute", "--git-common-dir"}).out;
  };
  ASSERT_EQ(repo->place().leads_out, std::nullopt);
  // after the judgement, the .git is made to borrow the victim's data
  write(project / ".git/commondir", fs::relative(victim / ".git", project / ".git").string() + "\n");
  EXPECT_THAT(ask_common(), HasSubstr((fs::canonical(project) / ".git").string()));
  EXPECT_THAT(ask_common(), ::testing::Not(HasSubstr("victim")));
  // the same folder opened again in the scope is the same judgement
  EXPECT_EQ(Repository::open(project), repo);
  // a worker of the same request, in a copy of the scope, runs in the
  // repository judged too
  std::string worker;
  std::thread([&, copy = PlaceScope::copy()] {
    const PlaceScope in(copy);
    worker = ask_common();
  }).join();
  EXPECT_THAT(worker, HasSubstr((fs::canonical(project) / ".git").string()));
  EXPECT_THAT(worker, ::testing::Not(HasSubstr("victim")));
  // opened anew, the folder is judged as it is now
  std::optional<std::string> now;
  std::thread([&] { now = Repository::open(project)->place().leads_out; }).join();
  ASSERT_TRUE(now);
  EXPECT_THAT(*now, HasSubstr("common dir"));
}

// Where the repository leads out, an untrusted project's git runs nothing
// for a narrow road, read or change, whichever caller starts it; the
// window reads it (the trust question names it) and changes nothing; a
// trusted project runs as the user's git would.
TEST(RepositoryPlace, WhatLeadsOutRunsNoUntrustedGitButTheWindowsReads) {
  testkit::TempDir tmp;
  const fs::path victim = tmp / "victim";
  repo_with_commit(victim);
  const fs::path project = tmp / "project";
  fs::create_directories(project / ".git");
  write(project / ".git/HEAD", "ref: refs/heads/main\n");
  write(project / ".git/commondir", fs::relative(victim / ".git", project / ".git").string() + "\n");
  const std::vector<std::string> log = {"log", "--oneline", "-1"};
  const std::vector<std::string> tag = {"tag", "planted"};
  auto refused = [&](const std::vector<std::string>& args) -> std::string {
    try {
      (void)Repository::open(project)->git(args);
      return "";
    } catch (const process::Error& e) {
      return e.what();
    }
  };
  {
    PlaceScope narrow(Reach::project);
    EXPECT_THAT(refused(log), HasSubstr("common dir lies outside the project"));
    EXPECT_THAT(refused(tag), HasSubstr("common dir lies outside the project"));
    // a folder whose repository stays inside runs as ever
    EXPECT_TRUE(Repository::open(victim)->git(log).status.success());
  }
  {
    PlaceScope window(Reach::window);
    EXPECT_EQ(refused(log), "");
    EXPECT_THAT(refused(tag), HasSubstr("Refusing to change the repository"));
  }
  set_trust_source([](const fs::path&) { return TrustAnswer{true, {}}; });
  {
    PlaceScope narrow(Reach::project);
    EXPECT_EQ(refused(log), "");
  }
  set_trust_source({});
  EXPECT_EQ(git(victim, {"tag", "--list", "planted"}), "");
}

}  // namespace
}  // namespace corvanta::git_runner
