// Output read as raw chunks (a framed protocol whose bodies end without a
// newline), and programs started on a pseudo-terminal.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvanta/process/child.h"
#include "corvanta/process/pty.h"

namespace corvanta::process {
namespace {

namespace asio = boost::asio;

TEST(ProcessChunks, DeliversBytesAsReadAndAnEmptyChunkAtEachStreamsEnd) {
  asio::io_context io;
  std::string out, err;
  int ends = 0;
  // no newline anywhere: a line reader would hold all of it back
  Child child(io.get_executor(), Command("bash", {"-c", "printf 'Content-Length: 2\\r\\n\\r\\n{}'; printf e >&2"}),
              ChunkHandler([&](Stream s, std::string_view bytes) {
                if (bytes.empty()) {
                  ++ends;
                  return;
                }
                (s == Stream::out ? out : err).append(bytes);
              }));
  std::optional<Result> result;
  child.on_exit([&](Result r) { result = std::move(r); });
  while (!result && io.run_one() > 0) {
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(out, "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(err, "e");
  EXPECT_EQ(ends, 2);
  EXPECT_TRUE(result->out.empty());
}

// Everything the terminal showed until the program closed it.
std::string read_all(int master) {
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      all.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return all;  // EIO: the last holder of the slave side closed it
  }
}

TEST(ProcessPty, RunsTheProgramOnATerminalOfTheGivenSizeWithNothingInherited) {
  Command cmd("bash", {"-c", "stty size; echo $PTY_MARK; ls /proc/self/fd | sort -n | tr '\\n' ' '"});
  cmd.env = Environment::clean().set("PATH", "/usr/bin:/bin").set("PTY_MARK", "here");
  cmd.cwd = "/";
  // a descriptor open without close-on-exec, as a library may leave one
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  const PtyChild pty = start_on_pty(cmd, 100, 30);
  ::close(stray);
  const std::string shown = read_all(pty.master);
  ::close(pty.master);
  int status = 0;
  ASSERT_EQ(::waitpid(pty.pid, &status, 0), pty.pid);
  forget_pty_group(pty.pid);
  EXPECT_NE(shown.find("30 100\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("here\r\n"), std::string::npos) << shown;
  // ls holds 0, 1, 2 and 3, its listing of the folder: nothing inherited
  EXPECT_NE(shown.find("0 1 2 3 "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("0 1 2 3 4"), std::string::npos) << shown;
}

TEST(ProcessPty, TheSessionsGroupsAreTheProgramsAndThoseOfItsJobs) {
  // with job control the job gets a group of its own, in the same session
  Command cmd("bash", {"-c", "set -m; sleep 30 & echo JOB=$!; wait"});
  cmd.env = Environment::clean().set("PATH", "/usr/bin:/bin");
  const PtyChild pty = start_on_pty(cmd, 80, 24);
  std::string shown;
  char buf[256];
  while (shown.find("\r\n") == std::string::npos) {
    const ssize_t n = ::read(pty.master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << shown;
    shown.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(shown.rfind("JOB=", 0), 0U) << shown;
  const int job = std::stoi(shown.substr(4));
  std::vector<int> want{pty.pid, job};
  std::sort(want.begin(), want.end());
  const auto groups = session_groups(pty.pid);
  EXPECT_EQ(groups, want);
  for (const int group : groups) ::kill(-group, SIGKILL);
  read_all(pty.master);
  ::close(pty.master);
  ASSERT_EQ(::waitpid(pty.pid, nullptr, 0), pty.pid);
  forget_pty_group(pty.pid);
  // the killed job has let go of the terminal: nothing of the session lives
  // once it has finished dying (it closes the terminal before it is a zombie)
  for (int i = 0; i < 500 && !session_groups(pty.pid).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(session_groups(pty.pid), std::vector<int>{});
}

// This process's children, of every thread (a child belongs to the thread
// that forked it), zombies included.
std::set<std::string> children() {
  std::set<std::string> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (std::string pid; in >> pid;) pids.insert(pid);
  }
  return pids;
}

TEST(ProcessPty, AProgramThatCannotStartIsReportedAtOnce) {
  const auto before = children();
  struct Case {
    std::string program, want;
  };
  const Case cases[] = {
      {"/nonexistent/shell", "spawn failed: program not found: /nonexistent/shell"},
      {"/etc", "spawn failed: Permission denied"},
  };
  for (const auto& c : cases) {
    try {
      start_on_pty(Command(c.program), 80, 24);
      ADD_FAILURE() << c.program << " started";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
  // the failed child was taken back: not even a zombie is left
  EXPECT_EQ(children(), before);
}

}  // namespace
}  // namespace corvanta::process
