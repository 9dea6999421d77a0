#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "tool_fixture.h"

namespace corvanta::agent::chat_orchestrator {
namespace {

namespace fs = std::filesystem;
using testing::make_call;

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool process_gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// Polls a condition that another process brings about, up to a generous limit.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string read_pid(const fs::path& file) {
  std::string pid = testing::slurp(file);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid;
}

class ShellTool : public testing::ToolTest {
 protected:
  ToolExecutionResult run(std::string command, json::Object more = {}) {
    more.push_back({"command", std::move(command)});
    return result(make_call("bash", std::move(more)));
  }
};

TEST_F(ShellTool, ResultsOfFinishedCommands) {
  auto r = run("echo hi");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.output, "hi\n");
  EXPECT_FALSE(r.error);
  r = run("exit 3");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.output, "STDOUT:\n\n\nSTDERR:\n");
  // a silent failure still says that it failed, and how
  EXPECT_EQ(r.error, "Command failed: exit status 3\n");
  r = run("echo why >&2; kill -TERM $$");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Command failed: killed by signal 15 (Terminated)\nwhy\n");
  r = run("echo oops >&2");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.output, "");
  r = run("echo 'Assistant: x'; pwd");
  EXPECT_EQ(r.output, "[FILTERED] x\n" + project().string() + "\n");
  // stdin is closed: a reader ends at once
  EXPECT_TRUE(run("cat").success);
  EXPECT_EQ(hard_error(make_call("execute_command")), "bash requires 'command' argument");
  r = run("sleep 1", {{"run_in_background", true}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error->rfind("run_in_background is not supported", 0), 0u);
}

TEST_F(ShellTool, NuclearCommandsNeverRun) {
  for (const char* command :
       {"rm -rf /tmp/build", "  RM -RF /  ", "chmod -R 777 /", "sudo CHOWN -R me /srv", "echo mkfs", ":(){ :|:& };:"}) {
    auto r = run(command);
    EXPECT_FALSE(r.success) << command;
    EXPECT_EQ(r.error, std::string("COMMAND_BLOCKED: This command matches the nuclear blacklist and is ALWAYS "
                                   "blocked, even in YOLO mode. Command: '") +
                           command + "'");
  }
  EXPECT_TRUE(run("rm -rf build").success);
  // before the policy: reported even where the shell is forbidden
  state_ = RunState{};
  state_.working_dir = project().string();
  state_.must_use_sub_agents = false;
  EXPECT_EQ(run("mkfs.ext4 /dev/x").error->rfind("COMMAND_BLOCKED", 0), 0u);
  EXPECT_EQ(hard_error(make_call("bash", {{"command", "ls"}}))
                .rfind("ORCHESTRATOR_POLICY_VIOLATION: Orchestrator policy requires task creation before execution", 0),
            0u);
}

TEST_F(ShellTool, TimeLimitKillsTheProcessGroup) {
  auto r = run("sleep 300 & echo $! > bg.pid; echo started; sleep 300", {{"timeout", 1000}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Command timed out after 1000 ms; its process group was killed");
  EXPECT_EQ(r.output.rfind("STDOUT:\nstarted\n", 0), 0u);
  const std::string pid = read_pid(project() / "bg.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "sleep " << pid << " survived";
}

TEST_F(ShellTool, CancellationAbortsAndKills) {
  runtime::CancellationToken cancel;
  state_.cancellation = cancel;
  const ToolCall call = make_call("execute_command", {{"command", "sleep 300 & echo $! > bg.pid; wait"}});
  auto pending =
      boost::asio::co_spawn(rt_.context(), tool_executor::execute_tool_call(state_, call), boost::asio::use_future);
  const fs::path pid_file = project() / "bg.pid";
  ASSERT_TRUE(eventually([&] { return !read_pid(pid_file).empty(); }));
  cancel.cancel();
  ToolCallOutcome o = pending.get();
  ASSERT_TRUE(std::holds_alternative<ToolCallError>(o));
  EXPECT_EQ(std::get<ToolCallError>(o).message, "AGENT_LOOP_ABORTED");
  const std::string pid = read_pid(pid_file);
  EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "sleep " << pid << " survived";
  // a token that already fired stops the next call before it starts
  EXPECT_EQ(hard_error(make_call("bash", {{"command", "touch late"}})), "AGENT_LOOP_ABORTED");
  EXPECT_FALSE(fs::exists(project() / "late"));
}

TEST_F(ShellTool, FloodedOutputStaysCapped) {
  auto r = run("head -c 52428800 /dev/zero | tr '\\0' a; head -c 52428800 /dev/zero | tr '\\0' b >&2");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.output.substr(0, 30000), std::string(30000, 'a'));
  EXPECT_NE(r.output.find("[output truncated — "), std::string::npos);
  EXPECT_LT(r.output.size(), 30200u);
}

TEST_F(ShellTool, AFailedCommandsErrorTextHasTheOutputsLimit) {
  auto r = run("head -c 50000 /dev/zero | tr '\\0' e >&2; exit 3");
  EXPECT_FALSE(r.success);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "Command failed: exit status 3\n" + std::string(30000, 'e') +
                          "\n\n[output truncated — 50000 chars total, showing first 30000]");
  EXPECT_LT(r.output.size(), 30200u);
}

TEST_F(ShellTool, SecretsStayOutOfTheEnvironment) {
  testkit::ScopedEnv planted("CORVANTA_PLANTED_API_KEY", "planted-secret-value");
  testkit::ScopedEnv token("DEPLOY_TOKEN", "planted-token-value");
  testkit::ScopedEnv plain("CORVANTA_PLAIN_SETTING", "kept");
  EXPECT_EQ(run("env | grep -c planted- || true").output, "0\n");
  EXPECT_EQ(run("echo $CORVANTA_PLAIN_SETTING").output, "kept\n");
}

}  // namespace
}  // namespace corvanta::agent::chat_orchestrator
