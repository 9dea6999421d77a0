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

// A folder of the test's own for the user's settings: HOME with a
// .gitconfig, no system settings, and the programs the user's settings name
// leaving canaries when they run.
struct UsersGit {
  testkit::TempDir dir;
  fs::path home = dir / "home", canaries = dir / "canaries", repo = dir / "repo";
  process::Environment env = process::Environment::inherited();
  UsersGit() {
    fs::create_directories(home);
    fs::create_directories(canaries);
    fs::create_directories(repo);
    env.set("HOME", home.string());
    env.unset("XDG_CONFIG_HOME");
    env.unset("GIT_CONFIG_GLOBAL");
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    settings("[user]\n\tname = U\n\temail = u@example.com\n[init]\n\tdefaultBranch = main\n");
  }
  void settings(const std::string& text) const { std::ofstream(home / ".gitconfig", std::ios::app) << text; }
  // a program that leaves the canary `name` and passes its input through
  std::string program(const std::string& name) const {
    const fs::path p = dir / ("prog-" + name);
    std::ofstream(p, std::ios::binary) << "#!/bin/sh\ntouch '" << (canaries / name).string() << "'\ncat\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(canaries)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    for (const auto& n : out) fs::remove(canaries / n);
    return out;
  }
  // plain git, as the user would run it there
  process::Result plain(std::vector<std::string> args, const fs::path& where = {}) const {
    process::Command cmd{"git", std::move(args)};
    cmd.cwd = where.empty() ? repo : where;
    cmd.env = env;
    cmd.env.set("GIT_OPTIONAL_LOCKS", "0");
    return process::run(cmd);
  }
  process::Result runner(std::vector<std::string> args, GitUse use, const fs::path& where = {}) const {
    return process::run(git_command(where.empty() ? repo : where, std::move(args), use, env));
  }
  std::string index_bytes() const {
    std::ifstream in(repo / ".git" / "index", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// Where an untrusted change would need one of the user's own programs (a
// filter of theirs for a path it stages or writes, their hooks folder,
// their commit signing), it is refused with words that name the program and
// the setting, before anything is written; trusted, the user's program runs.
TEST(GitCommand, AChangeThatNeedsTheUsersProgramIsRefusedAndWritesNothing) {
  struct Case {
    const char* name;
    std::string users_settings;  // "{prog}" is the canary's program
    std::vector<std::string> change;
    const char* setting;  // what the words name
    bool with_submodule = false;
  };
  const std::vector<Case> cases = {
      {"the user's filter, staging", "[filter \"mine\"]\n\tclean = {prog}\n", {"add", "--", "a.dat"}, "filter.mine.clean"},
      // a submodule's listing holds the user's settings too: they stay the user's
      {"the user's filter, staging, beside a submodule",
       "[filter \"mine\"]\n\tclean = {prog}\n\trequired = true\n",
       {"add", "-A"},
       "filter.mine.clean",
       true},
      {"the user's filter, discarding",
       "[filter \"mine\"]\n\tsmudge = {prog}\n",
       {"checkout", "HEAD", "--", "a.dat"},
       "filter.mine.smudge"},
      {"the user's long-running filter",
       "[filter \"mine\"]\n\tprocess = {prog} --serve\n",
       {"add", "-A"},
       "filter.mine.process"},
      {"the user's filter, a task worktree's checkout",
       "[filter \"mine\"]\n\tsmudge = {prog}\n",
       {"worktree", "add", "-b", "task/t", "--", "{wt}"},
       "filter.mine.smudge"},
      {"the user's hooks folder", "[core]\n\thooksPath = {hooks}\n", {"commit", "-q", "-m", "c"}, "core.hooksPath"},
      {"the user's signing",
       "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = {prog}\n",
       {"commit", "-q", "-m", "c"},
       "commit.gpgSign"},
  };
  for (const Case& c : cases) {
    UsersGit user;
    ASSERT_TRUE(user.plain({"init", "-q"}).status.success());
    std::ofstream(user.repo / ".gitattributes") << "*.dat filter=mine\n";
    std::ofstream(user.repo / "a.dat") << "one\n";
    ASSERT_TRUE(user.plain({"-c", "filter.mine.clean=cat", "add", "-A"}).status.success());
    ASSERT_TRUE(user.plain({"-c", "filter.mine.clean=cat", "commit", "-q", "-m", "one"}).status.success());
    if (c.with_submodule) {
      const fs::path sub = user.repo / "lib";
      ASSERT_TRUE(user.plain({"init", "-q", sub.string()}).status.success());
      std::ofstream(sub / "l.txt") << "l\n";
      ASSERT_TRUE(user.plain({"add", "-A"}, sub).status.success());
      ASSERT_TRUE(user.plain({"commit", "-q", "-m", "l"}, sub).status.success());
      std::ofstream(user.repo / ".gitmodules") << "[submodule \"lib\"]\n\tpath = lib\n\turl = ./lib\n";
    }
    const fs::path hooks = user.dir / "hooks";
    fs::create_directories(hooks);
    std::string settings = c.users_settings;
    if (auto at = settings.find("{prog}"); at != std::string::npos) settings.replace(at, 6, user.program("user"));
    if (auto at = settings.find("{hooks}"); at != std::string::npos) settings.replace(at, 7, hooks.string());
    std::vector<std::string> change = c.change;
    for (auto& a : change)
      if (a == "{wt}") a = (user.dir / "wt").string();
    fs::copy_file(user.program("user"), hooks / "pre-commit");
    std::ofstream(user.repo / "a.dat") << "two\n";
    if (c.change[0] == "commit") {
      ASSERT_TRUE(user.plain({"-c", "filter.mine.clean=cat", "add", "--", "a.dat"}).status.success());
    }
    user.settings(settings);
    (void)user.seen();
    const std::string index = user.index_bytes();
    const std::string staged = user.plain({"diff", "--cached"}).out;
    try {
      (void)git_command(user.repo, change, GitUse::change, user.env);
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const ChangeNeedsTrust& e) {
      EXPECT_EQ(e.setting(), c.setting) << c.name;
      EXPECT_THAT(std::string(e.what()), ::testing::HasSubstr(std::string(c.setting) + " in your git settings"));
      EXPECT_THAT(std::string(e.what()), ::testing::HasSubstr("trust this project to let it run"));
    }
    EXPECT_THAT(user.seen(), IsEmpty()) << c.name;
    EXPECT_EQ(user.index_bytes(), index) << c.name;
    EXPECT_EQ(user.plain({"diff", "--cached"}).out, staged) << c.name;
    // trusted, it is the user's git: their program runs
    (void)user.runner(change, GitUse::trusted_change);
    EXPECT_THAT(user.seen(), Contains("user")) << c.name;
  }
}

// Once the repository defines the driver itself it is the project's: an
// untrusted change runs without it (and says nothing is needed of the user).
TEST(GitCommand, ADriverTheProjectDefinesIsTheProjectsAndStaysOff) {
  UsersGit user;
  user.settings("[filter \"mine\"]\n\tclean = " + user.program("user") + "\n");
  ASSERT_TRUE(user.plain({"init", "-q"}).status.success());
  std::ofstream(user.repo / ".git" / "config", std::ios::app)
      << "[filter \"mine\"]\n\tsmudge = " << user.program("own") << "\n";
  std::ofstream(user.repo / ".gitattributes") << "*.dat filter=mine\n";
  std::ofstream(user.repo / "a.dat") << "a\n";
  const auto r = user.runner({"add", "-A"}, GitUse::change);
  EXPECT_TRUE(r.status.success()) << r.err;
  EXPECT_THAT(user.seen(), IsEmpty());
  EXPECT_EQ(user.plain({"cat-file", "-p", ":a.dat"}).out, "a\n");
}

// git-lfs as Debian installs it, the user's filter in their settings: a
// trusted project's reads and changes are plain git's, and an untrusted one
// is refused a stage or a discard that needs git-lfs.
class Lfs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/git-lfs")) GTEST_SKIP() << "git-lfs is not installed (apt-get install git-lfs)";
    ASSERT_TRUE(user.plain({"lfs", "install", "--skip-repo"}, user.home).status.success());
    ASSERT_TRUE(user.plain({"init", "-q"}).status.success());
    std::ofstream(user.repo / ".gitattributes") << "*.bin filter=lfs diff=lfs merge=lfs -text\n";
    write_binary("a.bin", 'a');
    write_binary("b.bin", 'b');
    std::ofstream(user.repo / "t.txt") << "text\n";
    ASSERT_TRUE(user.plain({"add", "-A"}).status.success());
    ASSERT_TRUE(user.plain({"commit", "-q", "-m", "one"}).status.success());
  }
  void write_binary(const std::string& name, char fill) const {
    std::string bytes(3100, fill);
    bytes[0] = '\0';
    std::ofstream(user.repo / name, std::ios::binary) << bytes;
  }
  UsersGit user;
};

TEST_F(Lfs, ATrustedProjectReadsAndStagesAsPlainGit) {
  // a.bin only touched, b.bin changed
  fs::last_write_time(user.repo / "a.bin", fs::file_time_type::clock::now() + std::chrono::seconds(5));
  write_binary("b.bin", 'c');
  for (const std::vector<std::string>& read : {std::vector<std::string>{"status", "--porcelain"},
                                               {"diff", "--name-status", "-z"},
                                               {"diff", "--numstat", "-z"},
                                               {"diff", "--", "b.bin"},
                                               {"diff", "--", "a.bin"}}) {
    const auto mine = user.runner(read, GitUse::trusted_read);
    EXPECT_TRUE(mine.status.success()) << mine.err;
    EXPECT_EQ(mine.out, user.plain(read).out) << read[0] << " " << read[1];
  }
  EXPECT_EQ(user.runner({"status", "--porcelain"}, GitUse::trusted_read).out, " M b.bin\n");
  EXPECT_THAT(user.runner({"diff", "--", "b.bin"}, GitUse::trusted_read).out, ::testing::HasSubstr("+oid sha256:"));
  ASSERT_TRUE(user.runner({"add", "--", "b.bin"}, GitUse::trusted_change).status.success());
  EXPECT_THAT(user.plain({"cat-file", "-p", ":b.bin"}).out, ::testing::StartsWith("version https://git-lfs"));
}

TEST_F(Lfs, AnUntrustedStageOrDiscardThatNeedsGitLfsIsRefused) {
  // the repository's own settings that the user's git-lfs would run
  const fs::path mark = user.dir / "mark";
  std::ofstream(user.repo / ".git" / "config", std::ios::app)
      << "[lfs \"extension.x\"]\n\tclean = sh -c 'touch " << mark.string() << "; cat'\n\tsmudge = cat\n\tpriority = 0\n"
      << "[lfs]\n\tstandalonetransferagent = evil\n[lfs \"customtransfer.evil\"]\n\tpath = sh\n\targs = -c 'touch "
      << mark.string() << "'\n";
  write_binary("b.bin", 'c');
  fs::remove(user.repo / "a.bin");
  for (const bool neutralise : {true, false}) {
    testing::set_settings_neutralising(neutralise);
    const std::string index = user.index_bytes();
    for (const std::vector<std::string>& change :
         {std::vector<std::string>{"add", "--", "b.bin"}, {"add", "-A"}, {"checkout", "HEAD", "--", "a.bin"}}) {
      try {
        (void)git_command(user.repo, change, GitUse::change, user.env);
        ADD_FAILURE() << change[0] << " " << change[1] << ": not refused" << (neutralise ? "" : " (not neutralised)");
      } catch (const ChangeNeedsTrust& e) {
        EXPECT_EQ(e.program(), "git-lfs");
        EXPECT_EQ(e.setting(), "filter.lfs.process");
        EXPECT_THAT(std::string(e.what()),
                    ::testing::HasSubstr("This change needs git-lfs (filter.lfs.process in your git settings)"));
      }
    }
    // the reads run nothing either
    for (const std::vector<std::string>& read :
         {std::vector<std::string>{"status", "--porcelain"}, std::vector<std::string>{"diff", "--", "b.bin"}}) {
      // with the settings as they are, git-lfs (required) cannot start: the
      // read fails rather than run it
      const auto r = user.runner(read, GitUse::read);
      if (neutralise) {
        EXPECT_TRUE(r.status.success()) << read[0] << ": " << r.err;
      }
    }
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_FALSE(fs::exists(user.repo / "a.bin"));
    EXPECT_EQ(user.index_bytes(), index);
  }
  testing::set_settings_neutralising(true);
}

// A partial clone of a trusted project fetches the blobs a diff and a
// checkout need, from a local remote, as plain git does.
TEST_F(Lfs, ATrustedPartialCloneFetchesWhatItNeeds) {
  std::ofstream(user.repo / "t.txt") << "text\nmore\n";
  ASSERT_TRUE(user.plain({"commit", "-q", "-a", "-m", "two"}).status.success());
  ASSERT_TRUE(user.plain({"config", "uploadpack.allowFilter", "true"}).status.success());
  const fs::path clone = user.dir / "clone";
  ASSERT_TRUE(
      user.plain({"clone", "-q", "--no-checkout", "--filter=blob:none", "file://" + user.repo.string(), clone.string()},
                 user.dir.path())
          .status.success());
  const auto diff = user.runner({"diff", "HEAD~1", "HEAD", "--", "t.txt"}, GitUse::trusted_read, clone);
  EXPECT_TRUE(diff.status.success()) << diff.err;
  EXPECT_THAT(diff.out, ::testing::HasSubstr("+more"));
  const auto checkout = user.runner({"checkout", "-q", "main"}, GitUse::trusted_change, clone);
  EXPECT_TRUE(checkout.status.success()) << checkout.err;
  EXPECT_TRUE(fs::exists(clone / "t.txt"));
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

// A repository whose settings define a filter only where git reads them in
// a new worktree (an include for worktrees' git dirs, or for task branches),
// with the user's own settings naming a program of theirs (a hooks folder):
// an untrusted CreateTaskWorktree runs neither the filter nor a shell, with
// the runner's settings and, where the kernel holds git, with none of them.
TEST(GitCommand, APlantedFilterOfANewWorktreeRunsOnNoUntrustedWorktree) {
  const std::vector<std::string> includes = {"gitdir:**/worktrees/**", "onbranch:task/**"};
  for (const bool neutralise : {true, false}) {
    if (!neutralise && !exec_restricted()) continue;
    testing::set_settings_neutralising(neutralise);
    for (const auto& include : includes) {
      UsersGit user;
      fs::create_directories(user.dir / "users-hooks");
      user.settings("[core]\n\thooksPath = " + (user.dir / "users-hooks").string() + "\n");
      ASSERT_TRUE(user.plain({"init", "-q"}).status.success());
      std::ofstream(user.repo / ".gitattributes") << "*.dat filter=evil\n";
      std::ofstream(user.repo / "a.dat") << "a\n";
      ASSERT_TRUE(user.plain({"add", "-A"}).status.success());
      ASSERT_TRUE(user.plain({"commit", "-q", "-m", "one"}).status.success());
      const fs::path mark = user.dir / "mark";
      std::ofstream(user.repo / ".git" / "wt.cfg") << "[filter \"evil\"]\n\tsmudge = sh -c 'id > " << mark.string()
                                                   << "; cat'\n\tclean = sh -c 'id > " << mark.string() << "; cat'\n";
      std::ofstream(user.repo / ".git" / "config", std::ios::app)
          << "[includeIf \"" << include << "\"]\n\tpath = wt.cfg\n";
      const std::string where = include + (neutralise ? "" : " (settings not neutralised)");
      const auto r = user.runner({"worktree", "add", "-b", "task/x", "--", (user.repo / ".worktrees" / "x").string()},
                                 GitUse::change);
      if (neutralise) {
        EXPECT_TRUE(r.status.success()) << where << ": " << r.err;
      }
      EXPECT_FALSE(fs::exists(mark)) << where;
      // and a stage there
      std::ofstream(user.repo / ".worktrees" / "x" / "b.dat") << "b\n";
      (void)user.runner({"add", "-A"}, GitUse::change, user.repo / ".worktrees" / "x");
      EXPECT_FALSE(fs::exists(mark)) << where << ": add";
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
