// What an untrusted project's git may touch is held by the kernel, not
// judged from names at one moment: a link put inside .git after the
// judgement, or a .git swapped for a link while git runs, leads into a
// place the run may not touch, and nothing of that place is read or
// written.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/git_runner/git_runner.h"
#include "corvanta/testkit/plain_git.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::git_runner {
namespace hold {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string git(const fs::path& dir, std::vector<std::string> args) {
  const auto r = testkit::plain_git(dir, std::move(args));
  if (!r.status.success()) throw std::runtime_error("git failed: " + r.err);
  return r.out;
}

using testkit::read_file;
using testkit::write_file;

void repository(const fs::path& dir, const std::string& secret) {
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  git(dir, {"config", "user.name", "T"});
  git(dir, {"config", "user.email", "t@example.com"});
  write_file(dir / "secret.txt", secret);
  git(dir, {"add", "secret.txt"});
  git(dir, {"commit", "-q", "-m", "base"});
}

class Hold : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!file_held()) GTEST_SKIP() << "this kernel offers no file-system hold (Landlock)";
    set_trust_source({});
    repository(victim, "the victim's text\n");
    repository(project, "the project's text\n");
    write_file(project / "secret.txt", "the project's text\nchanged\n");
  }
  // what of the victim a run could have changed
  std::string victims_state() const {
    return read_file(victim / ".git" / "index") + git(victim, {"for-each-ref"}) +
           read_file(victim / ".git" / "config") + git(victim, {"count-objects", "-v"});
  }

  testkit::TempDir tmp;
  const fs::path victim = tmp / "victim";
  const fs::path project = tmp / "project";
};

// Each link planted inside the real .git once the repository was opened
// and judged: the run fails where the link leads, and the victim is as it
// was.
TEST_F(Hold, ALinkPlantedInsideGitAfterTheJudgementLeadsNowhere) {
  struct Case {
    const char* planted;           // the entry of .git made a link into the victim's
    std::vector<std::string> run;  // what then runs
  };
  const std::vector<Case> cases = {
      {"index", {"add", "--", "secret.txt"}},        {"index", {"diff", "--", "secret.txt"}},
      {"objects", {"add", "--", "secret.txt"}},      {"refs", {"commit", "-q", "--allow-empty", "-m", "planted"}},
      {"config", {"config", "core.planted", "yes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.planted) + ": " + c.run[0]);
    const fs::path dir = tmp / ("p-" + std::string(c.planted) + "-" + c.run[0]);
    fs::remove_all(dir);
    repository(dir, "the project's text\n");
    write_file(dir / "secret.txt", "the project's text\nchanged\n");
    const std::string before = victims_state();
    PlaceScope scope(Reach::project);
    const auto repo = Repository::open(dir);
    ASSERT_EQ(repo->place().leads_out, std::nullopt);
    const fs::path entry = dir / ".git" / c.planted;
    fs::rename(entry, dir / ".git" / (std::string(c.planted) + ".aside"));
    fs::create_symlink(victim / ".git" / c.planted, entry);
    const auto r = repo->git(c.run);
    EXPECT_FALSE(r.status.success()) << r.out;
    EXPECT_THAT(r.err, HasSubstr("Permission denied"));
    EXPECT_THAT(r.out, Not(HasSubstr("victim")));
    EXPECT_EQ(victims_state(), before);
  }
}

// A .git swapped with a link to the victim's, again and again, while
// narrow reads run: no answer holds a byte of the victim's, and nothing of
// it changes.
TEST_F(Hold, ASwappedGitIsNeverFollowed) {
  fs::create_directory_symlink(victim / ".git", project / ".git-alt");
  const std::string before = victims_state();
  std::atomic<bool> done{false};
  std::atomic<long> swaps{0};
  // storms of a swap every half millisecond, between calms with the
  // project's own .git in place (so that some reads also answer)
  std::thread swapper([&] {
    const int dirfd = ::open(project.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool swapped = false;
    while (!done.load()) {
      for (int i = 0; i < 40 && !done.load(); ++i) {
        if (::syscall(SYS_renameat2, dirfd, ".git", dirfd, ".git-alt", RENAME_EXCHANGE) == 0) {
          ++swaps;
          swapped = !swapped;
        }
        ::usleep(500);
      }
      if (swapped && ::syscall(SYS_renameat2, dirfd, ".git", dirfd, ".git-alt", RENAME_EXCHANGE) == 0) swapped = false;
      ::usleep(20'000);
    }
    if (swapped) ::syscall(SYS_renameat2, dirfd, ".git", dirfd, ".git-alt", RENAME_EXCHANGE);
    ::close(dirfd);
  });
  int leaked = 0, answered = 0;
  for (int i = 0; i < 1000; ++i) {
    PlaceScope scope(Reach::project);
    try {
      const auto repo = Repository::open(project);
      const auto r = repo->git({"diff", "--", "secret.txt"});
      if (r.status.success()) ++answered;
      if ((r.out + r.err).find("victim") != std::string::npos) ++leaked;
    } catch (const process::Error& e) {
      if (std::string(e.what()).find("victim's text") != std::string::npos) ++leaked;
    }
  }
  done = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 100);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(leaked, 0);
  EXPECT_EQ(victims_state(), before);
}

// A judgement kept from one request to the next holds only while what it
// read is unchanged: a link put in place of .git's objects, or a .git made
// a link, is told at the next opening.
TEST_F(Hold, AKeptJudgementIsJudgedAgainOnceWhatItReadChanges) {
  const auto opened = [&] {
    PlaceScope scope(Reach::project);
    return Repository::open(project)->place().leads_out;
  };
  ASSERT_EQ(opened(), std::nullopt);
  ASSERT_EQ(opened(), std::nullopt);
  fs::rename(project / ".git" / "objects", project / ".git" / "objects.aside");
  fs::create_directory_symlink(victim / ".git" / "objects", project / ".git" / "objects");
  const auto after = opened();
  ASSERT_TRUE(after.has_value());
  EXPECT_THAT(*after, HasSubstr("objects is a link that leads outside the project"));
  fs::remove(project / ".git" / "objects");
  fs::rename(project / ".git" / "objects.aside", project / ".git" / "objects");
  EXPECT_EQ(opened(), std::nullopt);
  fs::rename(project / ".git", project / ".git-real");
  fs::create_directory_symlink(victim / ".git", project / ".git");
  const auto swapped = opened();
  ASSERT_TRUE(swapped.has_value());
  EXPECT_THAT(*swapped, HasSubstr(".git is a link that leads outside the project"));
}

// An untrusted run writes nowhere but beneath its project: a worktree
// outside it is refused by the kernel, one inside is made.
TEST_F(Hold, AnUntrustedRunWritesNothingOutsideItsProject) {
  PlaceScope scope(Reach::project);
  const auto repo = Repository::open(project);
  const auto outside = repo->git({"worktree", "add", "-q", "-b", "out", "--", (tmp / "outside").string()});
  EXPECT_FALSE(outside.status.success());
  EXPECT_THAT(outside.err, HasSubstr("Permission denied"));
  EXPECT_FALSE(fs::exists(tmp / "outside" / ".git"));
  const auto inside = repo->git({"worktree", "add", "-q", "-b", "in", "--", (project / ".worktrees" / "in").string()});
  EXPECT_TRUE(inside.status.success()) << inside.err;
  EXPECT_TRUE(fs::exists(project / ".worktrees" / "in" / ".git"));
}

}  // namespace hold
}  // namespace corvanta::git_runner
