/*
 * Starts real bash and sleep processes through Detached, then checks by polling try_wait or
 * probing the pid that output reaches the given descriptor, that the exit status is handed out
 * once, and that dropping the handle leaves the child running.
 */
#include "corvanta/process/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "corvanta/testkit/temp.h"

namespace corvanta::process {
namespace {

using namespace std::chrono_literals;

std::optional<ExitStatus> wait_end(Detached& d) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (auto st = d.try_wait()) return st;
    std::this_thread::sleep_for(5ms);  // no exit notification to wait on: the handle has no reactor
  }
  return std::nullopt;
}

TEST(Detached, BothStreamsGoToTheOpenFileAndTheExitIsSeen) {
  testkit::TempDir dir;
  const auto log = dir / "out.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The file is opened without O_APPEND, so the echoes keep their order and none overwrites
  // another only if both streams share one file offset.
  Detached d(Command{"bash", {"-c", "echo one; echo two >&2; echo three; exit 3"}}, fd);
  ::close(fd);
  auto st = wait_end(d);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "one\ntwo\nthree\n");
  EXPECT_EQ(d.try_wait(), std::nullopt);  // reaped once
}

TEST(Detached, OutlivesItsHandleAndKillEndsIt) {
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int pid;
  {
    Detached d(Command{"sleep", {"30"}}, devnull);
    // Kept past the handle because the test, still the parent, must kill and reap the child
    // itself.
    pid = d.pid();
  }
  EXPECT_EQ(::kill(pid, 0), 0) << "the child must survive its handle";
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  Detached k(Command{"sleep", {"30"}}, devnull);
  k.kill();
  // Signal 0 still finds a zombie, so this holds only if kill() has also reaped the child before
  // returning.
  EXPECT_NE(::kill(k.pid(), 0), 0);
  ::close(devnull);
  EXPECT_THROW(Detached(Command{"/nonexistent/prog"}, 1), Error);
}

}  // namespace
}  // namespace corvanta::process
