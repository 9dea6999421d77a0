// The one git runner against a repository whose own settings, hooks and
// attributes name programs, and the tree's sources: no git is started past it.

#include "corvanta/git_runner/git_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "corvanta/testkit/hostile_repo.h"
#include "corvanta/testkit/temp.h"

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
  EXPECT_EQ(cmd.args, std::vector<std::string>{"status"});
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

// Every git the daemon and the desktop start comes from git_command: a
// spawn of "git" written anywhere else in the sources is named here.
TEST(GitCommand, NoSourceStartsGitPastTheRunner) {
  const fs::path root = CORVANTA_SOURCE_DIR;
  const std::regex spawn(R"re((Command|child|Child)\s*\w*\s*[\({]\s*"git"|program\s*=\s*"git"|"/usr/bin/git")re");
  std::vector<std::string> found;
  for (const char* part : {"core/src", "daemon/src", "desktop/src", "reviewer/src", "tts/src"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root / part, ec), end; !ec && it != end; it.increment(ec)) {
      const auto ext = it->path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      if (it->path().filename() == "git_runner.cpp") continue;
      std::ifstream in(it->path(), std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      if (std::regex_search(text, spawn)) found.push_back(fs::relative(it->path(), root).string());
    }
  }
  EXPECT_THAT(found, IsEmpty());
}

}  // namespace
}  // namespace corvanta::git_runner
