// Build jobs against the real daemon over a real WebSocket, a client
// subscribed to Builds: a folder without a marker, a command named by its
// phase word, stopping a running build and the status before and after.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <iterator>
#include <thread>

#include "corvanta/protocol/dev_servers.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"
#include "daemon_fixture.h"

namespace corvanta::daemon::handlers::testing {
namespace {

namespace fs = std::filesystem;
using protocol::EventKind;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Neither gone nor a zombie.
bool runs(int pid) { return corvanta::testkit::process_runs(pid); }

bool have_program(const char* name) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}

class BuildDaemon : public DaemonTest {
 protected:
  void SetUp() override {
    use(std::make_unique<testkit::Daemon>());
    d_->request(*ws_, "s", "Subscribe", R"({"channels":[{"channel":"Builds"}]})");
  }
  // Starts a build of the folder (an unregistered project id names it).
  std::string start(const std::string& config = "null") {
    const auto r =
        call("StartBuild", fmt::format(R"({{"project_id":{},"config":{}}})", quoted(project_.path().string()), config));
    EXPECT_EQ(answer(r), "BuildStarted");
    return r.get_if<protocol::BuildIdData>()->build_id;
  }
  // The build's events up to and including BuildCompleted, as
  // "Kind[:detail]" words.
  std::vector<std::string> events_until_completed(const std::string& id) {
    std::vector<std::string> seen;
    while (auto m = d_->next_event(*ws_)) {
      const auto e = std::get<protocol::WsEvent>(m->payload);
      if (const auto* s = e.get_if<protocol::BuildStartedData>(); s && s->build_id == id) seen.push_back("Started");
      if (const auto* p = e.get_if<protocol::BuildPhaseChangedData>(); p && p->build_id == id)
        seen.push_back("Phase:" + p->phase);
      if (const auto* o = e.get_if<protocol::BuildOutputData>(); o && o->build_id == id)
        seen.push_back(std::string(o->is_stderr ? "Err:" : "Out:") + o->line);
      if (const auto* c = e.get_if<protocol::BuildCompletedData>(); c && c->build_id == id) {
        seen.push_back(c->success ? "Completed:ok" : "Completed:failed");
        break;
      }
    }
    return seen;
  }
  protocol::BuildInfo status(const std::string& id) {
    const auto r = call("GetBuildStatus", fmt::format(R"({{"build_id":{}}})", quoted(id)));
    EXPECT_EQ(answer(r), "BuildStatus");
    return r.get_if<protocol::BuildStatusData>()->build;
  }
  testkit::TempDir project_{"corvanta-build-project"};
};

TEST_F(BuildDaemon, AFolderWithoutAMarkerFailsWithItsReason) {
  const std::string id = start();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(events_until_completed(id), (std::vector<std::string>{"Started", "Phase:building", "Completed:failed"}));
  const auto info = status(id);
  EXPECT_EQ(info.status, "failed");
  EXPECT_EQ(info.phase, "build");
  EXPECT_EQ(info.output_lines, std::vector<std::string>{"Could not detect project type"});
  EXPECT_TRUE(info.duration_secs);
  EXPECT_EQ(answer(call("StopBuild", fmt::format(R"({{"build_id":{}}})", quoted(id)))),
            fmt::format("404 Build {} not found or already complete", id));
  EXPECT_EQ(answer(call("GetBuildStatus", R"({"build_id":"nope"})")), "404 Build nope not found");
}

TEST_F(BuildDaemon, ACommandThatFailsInSilenceSaysHowItEnded) {
  struct Case {
    const char* config;
    const char* line;
  };
  const Case cases[] = {
      {R"({"command":"false"})", "Build command failed: exit status 1"},
      {R"({"command":"exit 7"})", "Build command failed: exit status 7"},
      {R"({"command":"kill -KILL $$"})", "Build command failed: killed by signal 9 (Killed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const std::string id = start(c.config);
    const auto seen = events_until_completed(id);
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::string("Err:") + c.line), seen.end());
    EXPECT_EQ(seen.back(), "Completed:failed");
    const auto info = status(id);
    EXPECT_EQ(info.status, "failed");
    ASSERT_FALSE(info.output_lines.empty());
    EXPECT_EQ(info.output_lines.back(), c.line);
  }
}

TEST_F(BuildDaemon, NpmTestRunsAsTestingAndHandsOnItsLines) {
  if (!have_program("npm")) GTEST_SKIP() << "npm is needed";
  std::ofstream(project_ / "package.json")
      << R"({"name":"p","version":"1.0.0","scripts":{"test":"echo passed; echo warned >&2"}})";
  // npm's own update notice, printed after the script when the registry
  // answers, would otherwise be the last line
  const std::string id =
      start(R"({"command":"npm test","args":["x"],"env":{"A":"b","npm_config_update_notifier":"false"}})");
  const auto seen = events_until_completed(id);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "Started");
  EXPECT_EQ(seen[1], "Phase:testing");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Out:passed"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Err:warned"), seen.end());
  EXPECT_EQ(seen[seen.size() - 2], "Phase:done");
  EXPECT_EQ(seen.back(), "Completed:ok");
  const auto info = status(id);
  EXPECT_EQ(info.status, "success");
  // stdout and stderr are two pipes read side by side: which of the
  // script's two lines lands last is the scheduler's choice
  for (const char* line : {"passed", "warned"}) {
    EXPECT_NE(std::find(info.output_lines.begin(), info.output_lines.end(), line), info.output_lines.end()) << line;
  }
}

TEST_F(BuildDaemon, StopEndsARunningBuildAndItsProcess) {
  // the redirection makes the file before echo fills it: the pid arrives by
  // rename, whole
  const std::string id = start(R"({"command":"sleep 30 & echo $! > pid.part && mv pid.part pid; wait"})");
  for (int i = 0; i < 1000 && !fs::exists(project_ / "pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto during = status(id);
  EXPECT_EQ(during.status, "running");
  EXPECT_TRUE(during.output_lines.empty());
  EXPECT_FALSE(during.duration_secs);

  const std::string stop = fmt::format(R"({{"build_id":{}}})", quoted(id));
  EXPECT_EQ(answer(call("StopBuild", stop)), fmt::format("Ok Build {} cancelled", id));
  EXPECT_EQ(events_until_completed(id), (std::vector<std::string>{"Started", "Phase:building", "Completed:failed"}));
  const auto after = status(id);
  EXPECT_EQ(after.status, "failed");
  EXPECT_EQ(after.output_lines, std::vector<std::string>{"Build cancelled"});
  EXPECT_TRUE(after.duration_secs);
  EXPECT_EQ(answer(call("StopBuild", stop)), fmt::format("404 Build {} not found or already complete", id));

  std::ifstream pid_file(project_ / "pid");
  int pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  // the sleep went with its group
  for (int i = 0; i < 500 && runs(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(runs(pid));
}

}  // namespace
}  // namespace corvanta::daemon::handlers::testing
