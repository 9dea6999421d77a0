// The clean-up of the QA tools' tunnels when their value is released.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "corvanta/qa_tools/qa_tools.h"
#include "corvanta/log/log.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"

extern char** environ;

namespace qa = corvanta::qa_tools;
namespace fs = std::filesystem;
using corvanta::testkit::LogCapture;
using corvanta::testkit::read_file;
using corvanta::testkit::ScopedEnv;
using corvanta::testkit::TempDir;
using corvanta::testkit::write_file;

namespace {

// The lines the tests look for, whatever CORVANTA_LOG says.
void show_logs() { corvanta::log::init("corvanta_core::core::qa_tools=info"); }

bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

qa::TunnelInfo tunnel(std::string id, std::optional<std::uint32_t> pid, bool reaped = false) {
  qa::TunnelInfo t;
  t.id = std::move(id);
  t.public_url = "https://example.trycloudflare.com";
  t.process_id = pid;
  if (reaped) t.reaped = [] { return true; };
  return t;
}

TEST(QaTools, ReleasingStopsARealTunnelProcess) {
  pid_t pid = 0;
  const char* argv[] = {"sleep", "60", nullptr};
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  auto reaped = std::make_shared<std::atomic<bool>>(false);
  show_logs();
  LogCapture logs;
  {
    auto tools = std::make_shared<qa::QaTools>();
    auto t = tunnel("t1", static_cast<std::uint32_t>(pid));
    t.reaped = [reaped] { return reaped->load(); };
    tools->add_tunnel(std::move(t));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  reaped->store(true);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(logs.contains(fmt::format("Stopping tunnel t1 (PID {})", pid)));
}

TEST(QaTools, OnlyUnreapedProcessesAreSignalledAndEveryRecordGoes) {
  TempDir dir;
  write_file(dir / "bin" / "kill", "#!/bin/sh\necho \"$@\" >> \"" + (dir / "calls").string() + "\"\n");
  fs::permissions(dir / "bin" / "kill", fs::perms::owner_all);
  ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  show_logs();
  LogCapture logs;
  {
    qa::QaTools tools;
    tools.add_tunnel(tunnel("t1", 4242));
    tools.add_tunnel(tunnel("t2", std::nullopt));
    tools.add_tunnel(tunnel("t3", 4243, true));
    tools.add_tunnel(tunnel("t9", 4249));
    EXPECT_EQ(tools.tunnel_count(), 4U);
    EXPECT_THROW(tools.stop_tunnel("nope"), qa::Error);
    tools.stop_tunnel("t2");
    EXPECT_EQ(tools.tunnel_count(), 3U);
  }
  ASSERT_TRUE(eventually(
      [&] { return fs::exists(dir / "calls") && read_file(dir / "calls").find("4249") != std::string::npos; }));
  EXPECT_EQ(read_file(dir / "calls"), "-TERM 4242\n-TERM 4249\n");
  EXPECT_TRUE(logs.contains("Stopping tunnel t1 (PID 4242)"));
  EXPECT_FALSE(logs.contains("4243"));
}

TEST(QaTools, WithoutAKillProgramEachTunnelWarnsAndIsRemoved) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  show_logs();
  LogCapture logs;
  {
    qa::QaTools tools;
    tools.add_tunnel(tunnel("a", 4242));
    tools.add_tunnel(tunnel("b", std::nullopt));
    tools.add_tunnel(tunnel("c", 4343));
  }
  ASSERT_TRUE(eventually([&] { return logs.count("qa_tools", "Failed to destroy tunnel") == 2; }));
  EXPECT_TRUE(logs.contains("Failed to destroy tunnel a: Failed to kill process 4242: "));
  EXPECT_TRUE(logs.contains("Failed to destroy tunnel c: Failed to kill process 4343: "));
}

TEST(QaTools, AnEmptyTableDoesNothing) {
  show_logs();
  LogCapture logs;
  { qa::QaTools tools; }
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
