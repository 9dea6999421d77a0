// What a child gets from the launcher, and how a start that fails in the
// child is told: through Child, run() and Detached alike.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvanta/process/child.h"
#include "corvanta/process/command.h"
#include "corvanta/process/detached.h"
#include "corvanta/testkit/temp.h"
#include "process_helpers.h"

namespace corvanta::process {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Files that exist and are found, so that only exec itself can refuse them.
TEST(ProcessLaunch, AnExecThatFailsIsTheSameErrorOnEveryRoad) {
  testkit::TempDir dir;
  testkit::write_file(dir / "garbage", std::string("\x7f"
                                                   "ELF-not-really\n",
                                                   15));
  fs::permissions(dir / "garbage", fs::perms::owner_all);
  testkit::write_file(dir / "no-interpreter", "#!/corvanta/no/such/shell\necho hi\n");
  fs::permissions(dir / "no-interpreter", fs::perms::owner_all);
  fs::create_directories(dir / "a-folder");
  testkit::write_file(dir / "not-executable", "#!/bin/sh\necho hi\n");
  struct Case {
    fs::path program;
    std::string message;
  };
  const Case cases[] = {
      {dir / "garbage", "cannot start " + (dir / "garbage").string() + ": Exec format error"},
      // the kernel's ENOENT for the missing interpreter reads as the program's
      {dir / "no-interpreter", "program not found: " + (dir / "no-interpreter").string()},
      {dir / "a-folder", "cannot start " + (dir / "a-folder").string() + ": Permission denied"},
      {dir / "not-executable", "cannot start " + (dir / "not-executable").string() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    const Command cmd(c.program.string());
    try {
      run(cmd);
      ADD_FAILURE() << "run started it";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    try {
      asio::io_context io;
      Child child(io.get_executor(), cmd);
      ADD_FAILURE() << "Child started it";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    try {
      Detached d(cmd, STDERR_FILENO);
      d.kill();
      ADD_FAILURE() << "Detached started it";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The child's view of itself from /proc: its own process group, no signal
// blocked, SIGPIPE not ignored, though the thread that asked for it blocks
// signals and this process ignores SIGPIPE; and the working folder and
// environment given.
TEST(ProcessLaunch, TheChildStartsCleanWhateverTheStarterHolds) {
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t usr, old_mask;
  sigemptyset(&usr);
  sigaddset(&usr, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr, &old_mask), 0);
  testkit::TempDir dir;

  Command cmd("sh", {"-c",
                     "echo \"$$ $(cut -d' ' -f5 /proc/$$/stat) $CORVANTA_LAUNCH_MARK\"; pwd -P; "
                     "grep -E '^(SigBlk|SigIgn):' /proc/self/status"});
  cmd.cwd = dir.path();
  cmd.env = Environment::clean().set("PATH", "/usr/bin:/bin").set("CORVANTA_LAUNCH_MARK", "given");
  const Result r = run(cmd);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(r.status.success()) << r.err;

  std::istringstream lines(r.out);
  std::string pid, pgid, mark, folder, blocked, ignored;
  lines >> pid >> pgid >> mark >> folder;
  EXPECT_EQ(pid, pgid) << r.out;
  EXPECT_EQ(mark, "given");
  EXPECT_EQ(folder, fs::canonical(dir.path()).string());
  std::string key;
  lines >> key >> blocked >> key >> ignored;
  EXPECT_EQ(blocked, "0000000000000000") << r.out;
  ASSERT_EQ(ignored.size(), 16u) << r.out;
  const unsigned long long ignored_bits = std::stoull(ignored, nullptr, 16);
  EXPECT_EQ(ignored_bits & (1ULL << (SIGPIPE - 1)), 0u) << r.out;
}

// A daemon killed with -9 takes its children along: a process of its own,
// started here, starts a child, tells its pid and dies without a word.
TEST(ProcessLaunch, AChildDiesWithTheProcessThatStartedIt) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(report[0]);
    int pid = -1;
    try {
      asio::io_context io;
      Command sleeper("sleep", {"600"});
      auto* child = new Child(io.get_executor(), sleeper);  // never destroyed: nobody but death ends it
      pid = child->pid();
    } catch (...) {
    }
    [[maybe_unused]] auto n = ::write(report[1], &pid, sizeof pid);
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  ::close(report[1]);
  int child_pid = -1;
  ASSERT_EQ(::read(report[0], &child_pid, sizeof child_pid), static_cast<ssize_t>(sizeof child_pid));
  ::close(report[0]);
  ASSERT_GT(child_pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(test::wait_gone(child_pid)) << "child " << child_pid << " outlived its owner";
}

}  // namespace
}  // namespace corvanta::process
