// The test start of an MCP server with stand-in `npx` scripts on PATH.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "corvanta/mcp/mcp.h"
#include "corvanta/testkit/temp.h"

namespace mcp = corvanta::mcp;
namespace fs = std::filesystem;
using corvanta::testkit::read_file;
using corvanta::testkit::ScopedEnv;
using corvanta::testkit::TempDir;
using corvanta::testkit::write_file;

namespace {

// A folder holding one stand-in `npx`, put first on PATH.
class StandInNpx {
 public:
  explicit StandInNpx(const std::string& script)
      : path_("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")) {
    write_file(dir_ / "bin" / "npx", "#!/bin/sh\n" + script);
    fs::permissions(dir_ / "bin" / "npx", fs::perms::owner_all);
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(McpTestStart, OutcomesOfAStart) {
  struct Case {
    const char* script;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"exit 0\n", std::nullopt},
      {"echo boom >&2\nexit 1\n", "Process exited with status exit status: 1: boom"},
      {"exit 3\n", "Process exited with status exit status: 3"},
      {"printf '\\377\\376' >&2\nexit 2\n", "Process exited with status exit status: 2"},
      {"kill -TERM $$\nsleep 5\n", "Process exited with status signal: 15 (SIGTERM)"},
      {"printf '  %0300d  \\n' 0 >&2\nexit 1\n", "Process exited with status exit status: 1: " + std::string(200, '0')},
  };
  for (const auto& c : cases) {
    StandInNpx npx(c.script);
    EXPECT_EQ(mcp::test_start("npx", {"-y", "x-mcp"}, {}), c.error) << c.script;
  }
}

TEST(McpTestStart, AServerStillRunningPassesAndLeavesNoProcessBehind) {
  StandInNpx npx("sleep 30 &\necho $! > \"$PID_FILE\"\nexec sleep 30\n");
  const fs::path pid_file = npx.dir() / "grandchild.pid";
  EXPECT_EQ(mcp::test_start("npx", {"-y", "x"}, {{"PID_FILE", pid_file.string()}}), std::nullopt);
  const pid_t grandchild = std::stoi(read_file(pid_file));
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

TEST(McpTestStart, AGrandchildHoldingStderrDoesNotHoldTheAnswer) {
  // the script ends at once with an error while its child keeps the pipe
  StandInNpx npx("sleep 30 &\necho $! > \"$PID_FILE\"\necho failed >&2\nexit 1\n");
  const fs::path pid_file = npx.dir() / "grandchild.pid";
  EXPECT_EQ(mcp::test_start("npx", {}, {{"PID_FILE", pid_file.string()}}),
            "Process exited with status exit status: 1: failed");
  const pid_t grandchild = std::stoi(read_file(pid_file));
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

TEST(McpTestStart, TheServerGetsTheEnvironmentWithoutTheDaemonsSecrets) {
  ScopedEnv secret("CORVANTA_GATEWAY_TOKEN", "daemon-secret");
  ScopedEnv plain("CORVANTA_PLAIN_SETTING", "kept");
  StandInNpx npx("env > \"$ENV_FILE\"\n");
  const fs::path env_file = npx.dir() / "env.txt";
  EXPECT_EQ(mcp::test_start("npx", {}, {{"ENV_FILE", env_file.string()}, {"SERVER_API_KEY", "given"}}), std::nullopt);
  const std::string env = read_file(env_file);
  EXPECT_EQ(env.find("daemon-secret"), std::string::npos);
  EXPECT_NE(env.find("CORVANTA_PLAIN_SETTING=kept\n"), std::string::npos);
  EXPECT_NE(env.find("SERVER_API_KEY=given\n"), std::string::npos);
}

TEST(McpTestStart, AProgramThatCannotStart) {
  ScopedEnv path("PATH", "/nonexistent");
  const auto error = mcp::test_start("npx", {}, {});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("Failed to spawn process: ", 0), 0U) << *error;
}

TEST(McpTestStart, ExitTexts) {
  EXPECT_EQ(mcp::describe_exit(0, 0), "exit status: 0");
  EXPECT_EQ(mcp::describe_exit(-1, 9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(mcp::describe_exit(-1, 15), "signal: 15 (SIGTERM)");
}

}  // namespace
