#include "corvanta/testkit/program.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "corvanta/testkit/temp.h"

namespace corvanta::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in server: greets on both streams, listens on $PORT when given
// one (a perl one-liner: bash cannot listen), then waits for SIGTERM and
// says goodbye with exit status 7.
fs::path write_script(const TempDir& dir) {
  fs::path script = dir / "stand-in.sh";
  write_file(script,
             "#!/bin/bash\n"
             "echo \"hello from $GREETING\"\n"
             "echo \"warming up\" >&2\n"
             "trap 'echo \"bye\"; exit 7' TERM\n"
             "if [ -n \"$PORT\" ]; then\n"
             "  perl -MIO::Socket::INET -e '$s=IO::Socket::INET->new(LocalAddr=>\"127.0.0.1\",LocalPort=>$ENV{PORT},"
             "Listen=>5,ReuseAddr=>1) or die; print \"listening\\n\"; STDOUT->flush; sleep 1000' &\n"
             "fi\n"
             "echo ready\n"
             "while true; do sleep 1 & wait $!; done\n");
  fs::permissions(script, fs::perms::owner_exec, fs::perm_options::add);
  return script;
}

TEST(Program, WaitsForLinesAndStopsWithSigterm) {
  TempDir dir;
  Program p(write_script(dir), {}, {{"GREETING", "the test"}});
  auto hello = p.wait_for_line("hello", 10s);
  ASSERT_TRUE(hello) << p.output();
  EXPECT_EQ(*hello, "hello from the test");
  ASSERT_TRUE(p.wait_for_line([](std::string_view l) { return l == "ready"; }, 10s)) << p.output();
  EXPECT_TRUE(p.running());
  // stderr is read on its own thread: its line may come after "ready"
  ASSERT_TRUE(p.wait_for_line("warming up", 10s)) << p.output();
  EXPECT_EQ(p.stderr_lines(), std::vector<std::string>{"warming up"});

  // nothing of the kind is coming: the wait gives up
  EXPECT_FALSE(p.wait_for_line("never printed", 50ms));
  EXPECT_FALSE(p.wait_exit(50ms));

  process::ExitStatus status = p.stop();
  EXPECT_EQ(status.code, 7) << status.describe();
  EXPECT_FALSE(p.running());
  EXPECT_EQ(p.stdout_lines(), (std::vector<std::string>{"hello from the test", "ready", "bye"}));
  // an ended program answers at once
  EXPECT_FALSE(p.wait_for_line("never printed", 10s));
  EXPECT_EQ(p.wait_exit(0ms), status);
}

TEST(Program, WaitsForAPort) {
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "perl is needed for the listener";
  TempDir dir;
  std::uint16_t port = free_port();
  Program p(write_script(dir), {}, {{"PORT", std::to_string(port)}});
  ASSERT_TRUE(p.wait_for_port(port, 10s)) << p.output();
  EXPECT_TRUE(p.wait_for_line("listening", 10s));
  process::ExitStatus status = p.kill();
  EXPECT_EQ(status.signal, SIGKILL);
  // the listener went with the group
  EXPECT_FALSE(p.wait_for_port(port, 0ms));
}

TEST(Program, PortWaitEndsWhenTheProgramEnds) {
  Program p("bash", {"-c", "exit 3"});
  EXPECT_FALSE(p.wait_for_port(free_port(), 10s));
  EXPECT_EQ(p.wait_exit(10s), (process::ExitStatus{3, 0}));
}

TEST(Program, DestructorLeavesNothingRunning) {
  int sleeper = -1;
  {
    Program p("bash", {"-c", "sleep 1000 & echo $!; wait"});
    auto line = p.wait_for_line([](std::string_view l) { return !l.empty(); }, 10s);
    ASSERT_TRUE(line);
    sleeper = std::stoi(*line);
  }
  // orphans may linger as zombies when nothing reaps them; those count as gone
  auto gone = [&] {
    if (::kill(sleeper, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string s;
    std::getline(stat, s);
    auto close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
  };
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!gone() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone()) << "sleep " << sleeper << " survived";
}

TEST(Program, StartFailureAndDaemonPath) {
  EXPECT_THROW(Program("/nonexistent/corvanta-daemon"), process::Error);
  {
    ScopedEnv build("CORVANTA_BUILD_DIR", "/build/dir");
    EXPECT_EQ(Program::daemon_path(), fs::path("/build/dir/daemon/corvanta-daemon"));
    EXPECT_EQ(Program::desktop_path(), fs::path("/build/dir/desktop/corvanta-desktop"));
  }
  // without the variable: the tree this test program was built in
  ScopedEnv unset("CORVANTA_BUILD_DIR", std::nullopt);
  const fs::path tree = Program::build_dir();
  EXPECT_TRUE(fs::exists(tree / "CMakeCache.txt")) << tree;
  EXPECT_EQ(fs::read_symlink("/proc/self/exe").string().rfind(tree.string() + "/", 0), 0u) << tree;
  EXPECT_EQ(Program::daemon_path(), tree / "daemon" / "corvanta-daemon");
  EXPECT_EQ(Program::desktop_path(), tree / "desktop" / "corvanta-desktop");
}

}  // namespace
}  // namespace corvanta::testkit
