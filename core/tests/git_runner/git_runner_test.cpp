// The one git runner against a repository whose own settings, hooks and
// attributes name programs, and the tree's sources: no git is started past it.

#include "corvanta/git_runner/git_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/testkit/hostile_repo.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/pattern.h"
#include "corvanta/testkit/plain_git.h"

namespace corvanta::git_runner {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::IsEmpty;

// The runner's question answered for every folder: the user trusts its
// project, or does not.
void trust_everything(bool trusted) {
  set_trust_source([trusted](const fs::path&) { return TrustAnswer{trusted, {}}; });
}

// What the runner runs in `dir` for a project the user trusts, or does not.
process::Result run(const fs::path& dir, std::vector<std::string> args, bool trusted = false,
                    const RunOptions& options = {}) {
  trust_everything(trusted);
  return Repository::open(dir)->git(std::move(args), options);
}

// A variable of this process's environment, as the test sets it, until the
// end of the scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (was_)
      ::setenv(name_, was_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> was_;
};

// Every use that only reads or changes an untrusted repository, in the order
// the Git screen and its changes use them: no canary after any of them.
TEST(GitCommand, NothingTheRepositoryNamesRunsUnlessTrusted) {
  testkit::TempDir dir;
  testkit::HostileRepo hostile(dir / "repo", dir.path());
  struct Case {
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {{"status", "--porcelain", "-z"}},
      {{"diff", "--name-status", "-z"}},
      {{"diff", "--numstat", "-z"}},
      {{"diff", "--cached", "--numstat", "-z"}},
      {{"diff", "--", "a.txt"}},
      {{"diff", "--numstat", "-z", "HEAD", "--", "."}},
      {{"ls-files", "--others", "--exclude-standard", "-z"}},
      {{"log", "-p", "-3"}},
      {{"show", "HEAD"}},
      {{"rev-parse", "--show-toplevel"}},
      {{"-C", ".", "log", "--oneline", "-3"}},
      {{"add", "-A"}},
      {{"commit", "-q", "-m", "untrusted"}},
      {{"tag", "-a", "-m", "t", "v1"}},
      {{"checkout", "HEAD~1", "--", "a.txt"}},
      {{"checkout", "HEAD", "--", "a.txt"}},
      {{"worktree", "add", "-b", "task/y", "--", (hostile.repo / ".worktrees" / "y").string()}},
      {{"merge", "--no-ff", "-m", "merged", "task/x"}},
      {{"commit", "--amend", "--no-edit", "-e"}},
      {{"reset", "--hard", "HEAD~1"}},
  };
  for (const auto& c : cases) {
    const auto r = run(hostile.repo, c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_TRUE(r.status.success()) << line << r.err;
    EXPECT_THAT(hostile.canaries(), IsEmpty()) << line;
    hostile.clear_canaries();
  }
  // both sides changed a.txt: the merge driver's place is a conflict
  ASSERT_TRUE(run(hostile.repo, {"checkout", "-q", "-b", "side"}).status.success());
  std::ofstream(hostile.repo / "a.txt", std::ios::binary) << "side\n2\n3\n";
  ASSERT_TRUE(run(hostile.repo, {"commit", "-q", "-a", "-m", "side"}).status.success());
  ASSERT_TRUE(run(hostile.repo, {"checkout", "-q", "main"}).status.success());
  std::ofstream(hostile.repo / "a.txt", std::ios::binary) << "main\n2\n3\n";
  ASSERT_TRUE(run(hostile.repo, {"commit", "-q", "-a", "-m", "main"}).status.success());
  EXPECT_FALSE(run(hostile.repo, {"merge", "-m", "m", "side"}).status.success());
  EXPECT_THAT(hostile.canaries(), IsEmpty());
  ASSERT_TRUE(run(hostile.repo, {"merge", "--abort"}).status.success());

  // trusted, the repository's hooks and filters run as it configures them
  std::ofstream(hostile.repo / "a.txt", std::ios::binary) << "trusted\n";
  (void)run(hostile.repo, {"commit", "-q", "-a", "-m", "trusted"}, true);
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
  std::vector<std::string> entries;
  for (const auto& [key, value] : testing::overrides(hostile.repo, {"status"})) entries.push_back(key + "=" + value);
  EXPECT_THAT(entries, Contains("filter.x=y.process="));
  EXPECT_THAT(entries, Contains("filter.evil.required=false"));
  EXPECT_THAT(entries, Contains("filter.Up.Case.smudge="));
  EXPECT_THAT(entries, Contains("merge.mine.driver=false"));
  EXPECT_THAT(entries, Contains("core.hooksPath=/dev/null"));
  // entries this process carries do not reach the run
  const ScopedVariable count("GIT_CONFIG_COUNT", "3");
  const ScopedVariable key("GIT_CONFIG_KEY_2", "core.hooksPath");
  const ScopedVariable value("GIT_CONFIG_VALUE_2", "/elsewhere");
  EXPECT_EQ(run(hostile.repo, {"config", "--get", "core.hooksPath"}).out, "/dev/null\n");
  EXPECT_EQ(run(hostile.repo, {"var", "GIT_PAGER"}).out, "cat\n");
  EXPECT_THAT(hostile.canaries(), IsEmpty());
}

// A folder of the test's own for the user's settings: HOME with a
// .gitconfig, no system settings, and the programs the user's settings name
// leaving canaries when they run.
struct UsersGit {
  testkit::TempDir dir;
  fs::path home = dir / "home", canaries = dir / "canaries", repo = dir / "repo";
  const ScopedVariable home_variable{"HOME", home.string()};
  const ScopedVariable xdg{"XDG_CONFIG_HOME", std::nullopt};
  const ScopedVariable global{"GIT_CONFIG_GLOBAL", std::nullopt};
  const ScopedVariable no_system{"GIT_CONFIG_NOSYSTEM", "1"};
  UsersGit() {
    fs::create_directories(home);
    fs::create_directories(canaries);
    fs::create_directories(repo);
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
    cmd.env.set("GIT_OPTIONAL_LOCKS", "0");
    return testkit::run_plain(cmd);
  }
  // the runner's git, for a project the user trusts or does not
  process::Result runner(std::vector<std::string> args, bool trusted = false, const fs::path& where = {}) const {
    return run(where.empty() ? repo : where, std::move(args), trusted);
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
      (void)user.runner(change);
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
    (void)user.runner(change, true);
    EXPECT_THAT(user.seen(), Contains("user")) << c.name;
  }
}

// Whose a filter driver is goes key by key: a program key the user's
// settings give stays the user's whatever other keys of the driver the
// project sets, so a change that needs it is refused; a program key the
// project sets itself is the project's, and stays off.
TEST(GitCommand, ADriversProgramKeyIsWhoseverFileSetsIt) {
  struct Case {
    const char* name;
    const char* project;  // appended to .git/config; "{own}" is a program of the project's
    bool refused;
  };
  const std::vector<Case> cases = {
      {"the project sets only required", "[filter \"mine\"]\n\trequired = true\n", true},
      {"the project sets its own smudge", "[filter \"mine\"]\n\tsmudge = {own}\n", true},
      {"the project sets its own clean", "[filter \"mine\"]\n\tclean = {own}\n", false},
  };
  for (const Case& c : cases) {
    UsersGit user;
    user.settings("[filter \"mine\"]\n\tclean = " + user.program("user") + "\n");
    ASSERT_TRUE(user.plain({"init", "-q"}).status.success());
    std::string project = c.project;
    if (auto at = project.find("{own}"); at != std::string::npos) project.replace(at, 5, user.program("own"));
    std::ofstream(user.repo / ".git" / "config", std::ios::app) << project;
    std::ofstream(user.repo / ".gitattributes") << "*.dat filter=mine\n";
    std::ofstream(user.repo / "a.dat") << "a\n";
    const std::string index = user.index_bytes();
    if (c.refused) {
      try {
        (void)user.runner({"add", "-A"});
        ADD_FAILURE() << c.name << ": not refused";
      } catch (const ChangeNeedsTrust& e) {
        EXPECT_EQ(e.setting(), "filter.mine.clean") << c.name;
      }
      EXPECT_EQ(user.index_bytes(), index) << c.name;
    } else {
      const auto r = user.runner({"add", "-A"});
      EXPECT_TRUE(r.status.success()) << c.name << ": " << r.err;
      EXPECT_EQ(user.plain({"cat-file", "-p", ":a.dat"}).out, "a\n") << c.name;
    }
    EXPECT_THAT(user.seen(), IsEmpty()) << c.name;
  }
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
    const auto mine = user.runner(read, true);
    EXPECT_TRUE(mine.status.success()) << mine.err;
    EXPECT_EQ(mine.out, user.plain(read).out) << read[0] << " " << read[1];
  }
  EXPECT_EQ(user.runner({"status", "--porcelain"}, true).out, " M b.bin\n");
  EXPECT_THAT(user.runner({"diff", "--", "b.bin"}, true).out, ::testing::HasSubstr("+oid sha256:"));
  ASSERT_TRUE(user.runner({"add", "--", "b.bin"}, true).status.success());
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
        (void)user.runner(change);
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
      const auto r = user.runner(read);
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
  const auto diff = user.runner({"diff", "HEAD~1", "HEAD", "--", "t.txt"}, true, clone);
  EXPECT_TRUE(diff.status.success()) << diff.err;
  EXPECT_THAT(diff.out, ::testing::HasSubstr("+more"));
  const auto checkout = user.runner({"checkout", "-q", "main"}, true, clone);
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
      auto limited = [&](std::vector<std::string> args) {
        RunOptions options;
        options.time_limit = std::chrono::seconds(20);
        try {
          (void)run(dir / "repo", std::move(args), false, options);
        } catch (const process::Error&) {
          // refused: nothing ran
        }
      };
      for (const auto& args : reads) {
        limited(args);
        EXPECT_FALSE(fs::exists(dir / "ran")) << where << ": git " << args[0] << " " << args[1];
        fs::remove(dir / "ran");
      }
      limited({"add", "-A"});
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
      const auto r = user.runner({"worktree", "add", "-b", "task/x", "--", (user.repo / ".worktrees" / "x").string()});
      if (neutralise) {
        EXPECT_TRUE(r.status.success()) << where << ": " << r.err;
      }
      EXPECT_FALSE(fs::exists(mark)) << where;
      // and a stage there
      std::ofstream(user.repo / ".worktrees" / "x" / "b.dat") << "b\n";
      (void)user.runner({"add", "-A"}, false, user.repo / ".worktrees" / "x");
      EXPECT_FALSE(fs::exists(mark)) << where << ": add";
    }
  }
  testing::set_settings_neutralising(true);
}

// The daemon reads a repository's index itself (which .gitattributes it
// holds) beneath the judged git dir: an index swapped for a link to another
// repository's after the judgement is not read, and the attributes may
// apply as where nothing could be read.
TEST(GitCommand, AnIndexPlantedAsALinkOutIsNotReadForItsAttributes) {
  UsersGit user;
  ASSERT_TRUE(user.plain({"init", "-q"}).status.success());
  std::ofstream(user.repo / "a.txt") << "a\n";
  ASSERT_TRUE(user.plain({"add", "-A"}).status.success());
  ASSERT_TRUE(user.plain({"commit", "-q", "-m", "one"}).status.success());
  const fs::path other = user.dir / "other";
  fs::create_directories(other);
  ASSERT_TRUE(user.plain({"init", "-q"}, other).status.success());
  std::ofstream(other / "b.txt") << "b\n";
  ASSERT_TRUE(user.plain({"add", "-A"}, other).status.success());
  trust_everything(false);
  const auto repo = Repository::open(user.repo);
  ASSERT_FALSE(repo->attributes_may_apply({"a.txt"}));
  fs::remove(user.repo / ".git" / "index");
  fs::create_symlink(other / ".git" / "index", user.repo / ".git" / "index");
  EXPECT_TRUE(repo->attributes_may_apply({"a.txt"}));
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
  const RunSettings whole = Repository::judge(*sub / "repo")->settings();
  EXPECT_TRUE(whole.complete);
  EXPECT_TRUE(std::any_of(whole.settings.begin(), whole.settings.end(),
                          [](const RunSetting& s) { return s.key == "filter.ev.clean" && s.submodule == "sub"; }));
  EXPECT_FALSE(Repository::judge(*planted(kPlanted[4].script) / "repo")->settings().complete);
  // a .git folder that is no repository has nothing unknown
  EXPECT_TRUE(Repository::judge(*planted("mkdir -p repo/.git/hooks") / "repo")->settings().complete);
  const auto many = planted(
      "git init -q -b main repo && cd repo && git init -q s && c=$(git -C s -c user.name=a -c user.email=a@b"
      " commit-tree -m e $(git -C s mktree </dev/null)) && for i in $(seq 260); do mkdir s$i &&"
      " echo 'gitdir: ../s/.git' > s$i/.git && printf '160000 commit %s\\t%s\\n' $c s$i; done |"
      " git update-index --index-info");
  EXPECT_FALSE(Repository::judge(*many / "repo")->settings().complete);
}

// git, gh and git's own programs start only as the runner makes them:
// every other way of naming them to the process runner is refused before
// anything runs, whichever face starts it; a shell the user asked for runs
// what the user typed.
TEST(GitGate, TheProcessRunnerStartsNoGitTheRunnerDidNotMake) {
  testkit::TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // a stand-in gh, and git under another name
  std::ofstream(bin / "gh") << "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n";
  fs::permissions(bin / "gh", fs::perms::owner_all);
  fs::create_symlink("/usr/bin/git", bin / "not-git");
  const std::string exec_path = [] {
    auto r = testkit::plain_git("/", {"--exec-path"});
    return r.out.substr(0, r.out.find('\n'));
  }();
  constexpr const char* kGit = "git";  // a name kept in a constant
  const std::vector<process::Command> commands = {
      process::Command{"git", {"status"}},
      process::Command{kGit, {"--version"}},
      process::Command{"/usr/bin/git", {"--version"}},
      process::Command{(bin / "gh").string(), {"pr", "list"}},
      process::Command{(bin / "not-git").string(), {"--version"}},
      process::Command{(fs::path(exec_path) / "git-upload-pack").string(), {"."}},
  };
  for (const auto& command : commands) {
    EXPECT_THAT([&] { (void)process::run(command); },
                ::testing::ThrowsMessage<process::Error>(::testing::HasSubstr("is started by the git runner only")))
        << command.program;
    process::Command changed = command;
    changed.program = "gh";
    changed.env.set("PATH", bin.string());
    EXPECT_THROW((void)process::run(changed), process::Error) << command.program;
  }
  EXPECT_FALSE(fs::exists(bin / "ran"));
  // what the user typed in a shell is the user's
  const auto shell = process::run(process::Command{"bash", {"-c", "git --version"}});
  EXPECT_TRUE(shell.status.success()) << shell.err;
}

// No source starts a program past the process runner (an exec or spawn of
// libc's, popen, system), and no shell line of the program's own runs git
// or gh: what the runner's gate does not see, nothing may do. The toolbox's
// default entries are the user's own tools, run as the user asks them.
TEST(GitGate, NoSourceStartsAProgramPastTheProcessRunner) {
  const fs::path root = CORVANTA_SOURCE_DIR;
  const std::string exec =
      R"re((^|[^\w:.>])(::)?(execl|execlp|execle|execv|execvp|execvpe|execve|fexecve|posix_spawnp?|popen|system)\s*\()re";
  const std::string shell_git = R"re("-c",?\s*"[^"]*\b(git|gh)\b|\b(ba)?sh -c '[^']*\b(git|gh) )re";
  std::vector<std::string> found;
  for (const char* part : {"core/src", "daemon/src", "desktop/src", "reviewer/src", "tts/src"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root / part, ec), end; !ec && it != end; it.increment(ec)) {
      const auto ext = it->path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      const fs::path rel = fs::relative(it->path(), root);
      std::ifstream in(it->path(), std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      if (rel.parent_path() != "core/src/process" && testkit::search(text, exec))
        found.push_back(rel.string() + ": exec");
      if (rel != "daemon/src/toolbox/registry.cpp" && testkit::search(text, shell_git))
        found.push_back(rel.string() + ": a shell running git");
    }
  }
  EXPECT_THAT(found, IsEmpty());
}

}  // namespace
}  // namespace corvanta::git_runner
