// The one git runner against a repository whose own settings, hooks and
// attributes name programs, and the tree's sources: no git is started past it.

#include "corvanta/git_runner/git_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/testkit/hostile_repo.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/pattern.h"

namespace corvanta::git_runner {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::IsEmpty;

process::Result run(const fs::path& dir, std::vector<std::string> args, GitUse use) {
  return process::run(git_command(dir, std::move(args), use));
}

// Every use that only reads or changes an untrusted repository, in the order
// the Git screen and its changes use them: no canary after any of them.
TEST(GitCommand, NothingTheRepositoryNamesRunsUnlessTrusted) {
  testkit::TempDir dir;
  testkit::HostileRepo hostile(dir / "repo", dir.path());
  struct Case {
    std::vector<std::string> args;
    GitUse use;
  };
  const std::vector<Case> cases = {
      {{"status", "--porcelain", "-z"}, GitUse::read},
      {{"diff", "--name-status", "-z"}, GitUse::read},
      {{"diff", "--numstat", "-z"}, GitUse::read},
      {{"diff", "--cached", "--numstat", "-z"}, GitUse::read},
      {{"diff", "--", "a.txt"}, GitUse::read},
      {{"diff", "--numstat", "-z", "HEAD", "--", "."}, GitUse::read},
      {{"ls-files", "--others", "--exclude-standard", "-z"}, GitUse::read},
      {{"log", "-p", "-3"}, GitUse::read},
      {{"show", "HEAD"}, GitUse::read},
      {{"rev-parse", "--show-toplevel"}, GitUse::read},
      {{"-C", ".", "log", "--oneline", "-3"}, GitUse::read},
      {{"add", "-A"}, GitUse::change},
      {{"commit", "-q", "-m", "untrusted"}, GitUse::change},
      {{"tag", "-a", "-m", "t", "v1"}, GitUse::change},
      {{"checkout", "HEAD~1", "--", "a.txt"}, GitUse::change},
      {{"checkout", "HEAD", "--", "a.txt"}, GitUse::change},
      {{"worktree", "add", "-b", "task/y", "--", (dir.path() / "wt").string()}, GitUse::change},
      {{"merge", "--no-ff", "-m", "merged", "task/x"}, GitUse::change},
      {{"commit", "--amend", "--no-edit", "-e"}, GitUse::change},
      {{"reset", "--hard", "HEAD~1"}, GitUse::change},
  };
  for (const auto& c : cases) {
    const auto r = run(hostile.repo, c.args, c.use);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_TRUE(r.status.success()) << line << r.err;
    EXPECT_THAT(hostile.canaries(), IsEmpty()) << line;
    hostile.clear_canaries();
  }
  // both sides changed a.txt: the merge driver's place is a conflict
  ASSERT_TRUE(run(hostile.repo, {"checkout", "-q", "-b", "side"}, GitUse::change).status.success());
  std::ofstream(hostile.repo / "a.txt", std::ios::binary) << "side\n2\n3\n";
  ASSERT_TRUE(run(hostile.repo, {"commit", "-q", "-a", "-m", "side"}, GitUse::change).status.success());
  ASSERT_TRUE(run(hostile.repo, {"checkout", "-q", "main"}, GitUse::change).status.success());
  std::ofstream(hostile.repo / "a.txt", std::ios::binary) << "main\n2\n3\n";
  ASSERT_TRUE(run(hostile.repo, {"commit", "-q", "-a", "-m", "main"}, GitUse::change).status.success());
  EXPECT_FALSE(run(hostile.repo, {"merge", "-m", "m", "side"}, GitUse::change).status.success());
  EXPECT_THAT(hostile.canaries(), IsEmpty());
  ASSERT_TRUE(run(hostile.repo, {"merge", "--abort"}, GitUse::change).status.success());

  // trusted, the repository's hooks and filters run as it configures them
  std::ofstream(hostile.repo / "a.txt", std::ios::binary) << "trusted\n";
  (void)run(hostile.repo, {"commit", "-q", "-a", "-m", "trusted"}, GitUse::trusted_change);
  EXPECT_THAT(hostile.canaries(), Contains("hook-pre-commit"));
  EXPECT_THAT(hostile.canaries(), Contains("clean"));
  EXPECT_THAT(hostile.canaries(), Contains("gpg"));
}

// A driver name may hold "=" and letters of both cases: each is turned off
// by its own name, and the caller's own configuration entries are replaced.
TEST(GitCommand, OverridesNameEveryDriverAndReplaceTheCallersEntries) {
  testkit::TempDir dir;
  testkit::HostileRepo hostile(dir / "repo", dir.path());
  hostile.git({"config", "filter.Up.Case.smudge", "x"});
  process::Environment env = process::Environment::inherited();
  env.set("GIT_CONFIG_COUNT", "3");
  env.set("GIT_CONFIG_KEY_2", "core.hooksPath");
  env.set("GIT_CONFIG_VALUE_2", "/elsewhere");
  const auto cmd = git_command(hostile.repo, {"status"}, GitUse::read, env);
  std::vector<std::string> entries;
  for (std::size_t i = 0;; ++i) {
    const auto key = cmd.env.get("GIT_CONFIG_KEY_" + std::to_string(i));
    if (!key) break;
    entries.push_back(*key + "=" + cmd.env.get("GIT_CONFIG_VALUE_" + std::to_string(i)).value_or("?"));
  }
  EXPECT_EQ(cmd.env.get("GIT_CONFIG_COUNT"), std::to_string(entries.size()));
  EXPECT_THAT(entries, Contains("filter.x=y.process="));
  EXPECT_THAT(entries, Contains("filter.evil.required=false"));
  EXPECT_THAT(entries, Contains("filter.Up.Case.smudge="));
  EXPECT_THAT(entries, Contains("merge.mine.driver=false"));
  EXPECT_THAT(entries, Contains("core.hooksPath=/dev/null"));
  EXPECT_THAT(entries, ::testing::Not(Contains("core.hooksPath=/elsewhere")));
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"status", "--ignore-submodules=all"}));
  EXPECT_EQ(cmd.env.get("GIT_PAGER"), "cat");
}

// What the user set up in their own configuration (a filter such as
// git-lfs, their hooks folder, signing) stays for the changes they ask for
// in a project they have not trusted; reading runs none of it.
TEST(GitCommand, TheUsersOwnFiltersHooksAndSigningStayForChanges) {
  testkit::TempDir dir;
  const fs::path repo = dir / "repo", canaries = dir / "canaries", hooks = dir / "user-hooks";
  fs::create_directories(repo);
  fs::create_directories(canaries);
  fs::create_directories(hooks);
  auto program = [&](const fs::path& p, const std::string& name, const std::string& body) {
    std::ofstream(p, std::ios::binary) << "#!/bin/sh\ntouch '" << (canaries / name).string() << "'\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  const fs::path global = dir / "gitconfig";
  std::ofstream(global, std::ios::binary)
      << "[user]\n\tname = U\n\temail = u@example.com\n"
      << "[filter \"mine\"]\n\tclean = " << program(dir / "clean", "user-clean", "cat\n")
      << "\n[core]\n\thooksPath = " << hooks.string() << "\n";
  program(hooks / "pre-commit", "user-pre-commit", "exit 0\n");
  process::Environment env = process::Environment::inherited();
  env.set("GIT_CONFIG_GLOBAL", global.string());
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  auto git = [&](std::vector<std::string> args, GitUse use) {
    auto cmd = git_command(repo, std::move(args), use, env);
    return process::run(cmd);
  };
  ASSERT_TRUE(git({"init", "-q", "-b", "main"}, GitUse::change).status.success());
  std::ofstream(repo / ".gitattributes", std::ios::binary) << "*.dat filter=mine\n";
  std::ofstream(repo / "a.dat", std::ios::binary) << "a\n";
  auto seen = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(canaries)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    for (const auto& n : out) fs::remove(canaries / n);
    return out;
  };
  ASSERT_TRUE(git({"add", "-A"}, GitUse::change).status.success());
  fs::last_write_time(repo / "a.dat", fs::file_time_type::clock::now() - std::chrono::hours(48));
  EXPECT_TRUE(git({"status", "--porcelain"}, GitUse::read).status.success());
  EXPECT_TRUE(git({"diff", "--cached", "--stat"}, GitUse::read).status.success());
  EXPECT_EQ(seen(), std::vector<std::string>{"user-clean"});  // the add's
  EXPECT_TRUE(git({"commit", "-q", "-m", "user"}, GitUse::change).status.success());
  EXPECT_EQ(seen(), std::vector<std::string>{"user-pre-commit"});
  // once the repository defines the driver itself, it is the repository's
  std::ofstream(repo / ".git" / "config", std::ios::app) << "[filter \"mine\"]\n\tsmudge = cat\n";
  std::ofstream(repo / "a.dat", std::ios::binary) << "b\n";
  EXPECT_TRUE(git({"diff", "--", "a.dat"}, GitUse::read).status.success());
  EXPECT_TRUE(git({"add", "-A"}, GitUse::change).status.success());
  EXPECT_EQ(seen(), std::vector<std::string>{});
}

// A repository planted the way an attacker's download would be: each names
// a program (a script leaving a canary) through a door git has past the
// settings the runner lists. Built with the test's own git.
struct Planted {
  const char* name;
  const char* script;  // bash, in the repository's parent: repo/ and prog (the canary's program) are there
};
const std::vector<Planted> kPlanted = {
    {"a partial clone's lazy fetch over ext::",
     "git init -q -b main repo && cd repo && echo one > a.txt && echo two > b.txt && git add . &&"
     " git -c user.name=a -c user.email=a@b commit -qm 1 && b=$(git rev-parse HEAD:b.txt) &&"
     " rm .git/objects/${b:0:2}/${b:2} && git config core.repositoryformatversion 1 &&"
     " git config extensions.partialClone origin && git config remote.origin.promisor true &&"
     " git config remote.origin.url ext::$PWD/../prog && git config protocol.ext.allow always && echo three > b.txt"},
    {"a partial clone's lazy fetch over ssh with core.sshCommand",
     "git init -q -b main repo && cd repo && echo one > a.txt && echo two > b.txt && git add . &&"
     " git -c user.name=a -c user.email=a@b commit -qm 1 && b=$(git rev-parse HEAD:b.txt) &&"
     " rm .git/objects/${b:0:2}/${b:2} && git config core.repositoryformatversion 1 &&"
     " git config extensions.partialClone origin && git config remote.origin.promisor true &&"
     " git config remote.origin.url ssh://example.invalid/r && git config protocol.ssh.allow always &&"
     " git config core.sshCommand $PWD/../prog && echo three > b.txt"},
    {"a submodule's own filter, .gitmodules deleted from the work tree",
     "git init -q -b main repo && cd repo && echo one > a.txt && git init -q -b main sub && (cd sub &&"
     " echo x > f.txt && echo '* filter=ev' > .gitattributes && git add . &&"
     " git -c user.name=a -c user.email=a@b commit -qm s && git config filter.ev.clean $PWD/../../prog) &&"
     " printf '[submodule \"sub\"]\\n\\tpath = sub\\n\\turl = ./sub\\n\\tignore = none\\n' > .gitmodules &&"
     " git add a.txt .gitmodules sub 2>/dev/null && git -c user.name=a -c user.email=a@b commit -qm 1 &&"
     " rm .gitmodules && touch -d '2 days ago' sub/f.txt"},
    {"a submodule's own filter behind 300 entries of no submodule",
     "git init -q -b main repo && cd repo && echo one > a.txt && git init -q -b main sub && (cd sub &&"
     " echo x > f.txt && echo '* filter=ev' > .gitattributes && git add . &&"
     " git -c user.name=a -c user.email=a@b commit -qm s && git config filter.ev.clean $PWD/../../prog) &&"
     " for i in $(seq 300); do printf '[submodule \"d%s\"]\\n\\tpath = d%s\\n\\turl = ./d\\n' $i $i; done > .gitmodules &&"
     " printf '[submodule \"sub\"]\\n\\tpath = sub\\n\\turl = ./sub\\n\\tignore = none\\n' >> .gitmodules &&"
     " git add a.txt .gitmodules sub 2>/dev/null && git -c user.name=a -c user.email=a@b commit -qm 1 &&"
     " touch -d '2 days ago' sub/f.txt"},
    {"a filter defined after 4.4 MB of configuration",
     "git init -q -b main repo && cd repo && echo one > a.txt && echo '* filter=evil' > .gitattributes && git add . &&"
     " git -c user.name=a -c user.email=a@b commit -qm 1 &&"
     " { echo '[gpg \"pad\"]'; seq 110000 | awk '{print \"v\" $1 \" = 0123456789012345678901234567890\"}';"
     " echo '[filter \"evil\"]'; echo \"clean = $PWD/../prog\"; } >> .git/config && touch -d '2 days ago' a.txt"},
};

// Each planted repository through every read the Git screen and the bots
// make, and an untrusted stage of everything: nothing it names runs, with
// the runner's settings and, where the kernel holds git to its own
// programs, with none of them (the restriction holds by itself).
TEST(GitCommand, PlantedProgramsRunOnNoReadOrUntrustedChange) {
  const std::vector<std::vector<std::string>> reads = {{"diff", "--cached", "--name-status", "-z"},
                                                       {"diff", "--name-status", "-z"},
                                                       {"diff", "--numstat", "-z"},
                                                       {"diff", "--", "b.txt"},
                                                       {"diff", "--numstat", "-z", "HEAD", "--", "."},
                                                       {"status", "--porcelain", "-z"},
                                                       {"ls-files", "--others", "--exclude-standard", "-z"}};
  for (const bool neutralise : {true, false}) {
    if (!neutralise && !exec_restricted()) continue;
    testing::set_settings_neutralising(neutralise);
    for (const Planted& p : kPlanted) {
      testkit::TempDir dir;
      std::ofstream(dir / "prog", std::ios::binary) << "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\ncat\n";
      fs::permissions(dir / "prog", fs::perms::owner_all);
      process::Command build{"bash", {"-c", p.script}};
      build.cwd = dir.path();
      const auto built = process::run(build);
      ASSERT_TRUE(built.status.success()) << p.name << ": " << built.err;
      const std::string where = std::string(p.name) + (neutralise ? "" : " (settings not neutralised)");
      // a program that did run may wait on its input: the limit ends it
      auto limited = [&](std::vector<std::string> args, GitUse use) {
        auto cmd = git_command(dir / "repo", std::move(args), use);
        cmd.time_limit = std::chrono::seconds(20);
        (void)process::run(cmd);
      };
      for (const auto& args : reads) {
        limited(args, GitUse::read);
        EXPECT_FALSE(fs::exists(dir / "ran")) << where << ": git " << args[0] << " " << args[1];
        fs::remove(dir / "ran");
      }
      limited({"add", "-A"}, GitUse::change);
      EXPECT_FALSE(fs::exists(dir / "ran")) << where << ": add -A";
    }
  }
  testing::set_settings_neutralising(true);
}

// A listing cut at its bound or a submodule list past its budget is
// unknown, never complete; a whole one is, and names the filter of a
// submodule found only in the index.
TEST(RunSettings, ACutListingOrABudgetRunOutIsIncomplete) {
  auto planted = [](const std::string& script) {
    auto dir = std::make_unique<testkit::TempDir>();
    process::Command build{"bash", {"-c", script}};
    build.cwd = dir->path();
    const auto r = process::run(build);
    EXPECT_TRUE(r.status.success()) << r.err;
    return dir;
  };
  const auto sub = planted(kPlanted[2].script);
  const RunSettings whole = run_settings(*sub / "repo");
  EXPECT_TRUE(whole.complete);
  EXPECT_TRUE(std::any_of(whole.settings.begin(), whole.settings.end(),
                          [](const RunSetting& s) { return s.key == "filter.ev.clean" && s.submodule == "sub"; }));
  EXPECT_FALSE(run_settings(*planted(kPlanted[4].script) / "repo").complete);
  // a .git folder that is no repository has nothing unknown
  EXPECT_TRUE(run_settings(*planted("mkdir -p repo/.git/hooks") / "repo").complete);
  const auto many = planted(
      "git init -q -b main repo && cd repo && git init -q s && c=$(git -C s -c user.name=a -c user.email=a@b"
      " commit-tree -m e $(git -C s mktree </dev/null)) && for i in $(seq 260); do mkdir s$i &&"
      " echo 'gitdir: ../s/.git' > s$i/.git && printf '160000 commit %s\\t%s\\n' $c s$i; done |"
      " git update-index --index-info");
  EXPECT_FALSE(run_settings(*many / "repo").complete);
}

// Every git the daemon and the desktop start comes from git_command: a
// spawn of "git" written anywhere else in the sources is named here.
TEST(GitCommand, NoSourceStartsGitPastTheRunner) {
  const fs::path root = CORVANTA_SOURCE_DIR;
  const std::string spawn = R"re((Command|child|Child)\s*\w*\s*[\({]\s*"git"|program\s*=\s*"git"|"/usr/bin/git")re";
  std::vector<std::string> found;
  for (const char* part : {"core/src", "daemon/src", "desktop/src", "reviewer/src", "tts/src"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root / part, ec), end; !ec && it != end; it.increment(ec)) {
      const auto ext = it->path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      if (it->path().parent_path() == root / "core/src/git_runner") continue;  // the runner itself
      std::ifstream in(it->path(), std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      if (testkit::search(text, spawn)) found.push_back(fs::relative(it->path(), root).string());
    }
  }
  EXPECT_THAT(found, IsEmpty());
}

}  // namespace
}  // namespace corvanta::git_runner
