#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/test_flows.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::daemon {
namespace {

namespace fs = std::filesystem;
using protocol::EventKind;
using protocol::ResponseKind;
using testkit::Daemon;

void write(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) ::chmod(p.c_str(), 0755);
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// A daemon whose PATH starts with a folder of stand-in tools.
class TestFlowsDaemon : public ::testing::Test {
 protected:
  testkit::TempDir tools_{"corvanta-flow-tools"};
  testkit::TempDir project_{"corvanta-flow-project"};
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<testkit::WsClient> ws_;
  int next_ = 0;
  // events read while waiting for answers sent together
  std::deque<protocol::WsEvent> pending_;

  void SetUp() override {
    // cargo stands in: each run prints the outcome its counter file says, in
    // libtest's lines: a "started" line for every test before its result, an
    // ignored test, the suite's own lines
    write(tools_ / "cargo",
          "#!/bin/sh\nn=$(cat \"$FLAKY_COUNTER\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$FLAKY_COUNTER\"\n"
          "case $n in 3) r=failed;; *) r=ok;; esac\n"
          "echo '{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 2 }'\n"
          "echo '{ \"type\": \"test\", \"event\": \"started\", \"name\": \"suite::flaky\" }'\n"
          "echo '{ \"type\": \"test\", \"event\": \"started\", \"name\": \"suite::later\" }'\n"
          "echo '{ \"type\": \"test\", \"name\": \"suite::later\", \"event\": \"ignored\" }'\n"
          "echo '{ \"type\": \"test\", \"name\": \"suite::flaky\", \"event\": \"'$r'\" }'\n"
          "echo '{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 1, \"failed\": 0, \"ignored\": 1 }'\n",
          true);
    d_ = std::make_unique<Daemon>(Daemon::Options{
        {}, {{"XDG_CONFIG_HOME", "relative"}, {"PATH", tools_.path().string() + ":" + std::getenv("PATH")}}});
    ws_ = d_->authenticated();
    ASSERT_EQ(call("Subscribe", R"({"channels":[{"channel":"TestFlows"}]})").kind, ResponseKind::Ok);
  }

  protocol::WsResponse call(const std::string& kind, const std::string& data = "") {
    return std::get<protocol::WsResponse>(d_->request(*ws_, "r" + std::to_string(++next_), kind, data).payload);
  }
  fs::path flow(const std::string& name, const std::string& yaml) {
    const fs::path p = project_ / ".corvanta" / "flows" / name;
    write(p, yaml);
    return p;
  }
  protocol::FlowRunStartedData run(const fs::path& p, const std::string& extra = "") {
    auto r = call("RunTestFlow", "{\"flow_path\":" + quoted(p.string()) + extra + "}");
    const auto* started = protocol::record_of<ResponseKind::FlowRunStarted>(r);
    if (started == nullptr) throw std::runtime_error("the run did not start");
    return *started;
  }
  // The events of the subscription up to the run's TestFlowCompleted.
  std::vector<protocol::WsEvent> events_until_completed(const std::string& run_id) {
    std::vector<protocol::WsEvent> out;
    for (;;) {
      protocol::WsEvent e;
      if (!pending_.empty()) {
        e = std::move(pending_.front());
        pending_.pop_front();
      } else {
        auto m = d_->next_event(*ws_);
        if (!m) throw std::runtime_error("no TestFlowCompleted");
        e = std::get<protocol::WsEvent>(m->payload);
      }
      out.push_back(e);
      if (const auto* c = protocol::record_of<EventKind::TestFlowCompleted>(e); c && c->run_id == run_id) return out;
    }
  }
  fs::path orchestration_path() const { return d_->home().path() / ".config" / "corvanta" / "orchestration.db"; }
};

TEST_F(TestFlowsDaemon, ListsTheYamlFilesOfTheFlowsFolderInNameOrder) {
  for (const char* name : {"b.yml", "a.yaml", "c.YML", "notes.md", ".yml", "sub/d.yml"}) flow(name, "name: x\n");
  const auto r = call("ListFlows", "{\"project_path\":" + quoted(project_.path().string()) + "}");
  const auto* list = protocol::record_of<ResponseKind::FlowList>(r);
  ASSERT_TRUE(list);
  std::vector<std::string> seen;
  for (const auto& f : list->flows) seen.push_back(f.name + " " + f.relative_path);
  EXPECT_EQ(seen, (std::vector<std::string>{"a .corvanta/flows/a.yaml", "b .corvanta/flows/b.yml"}));
  const auto empty = call("ListFlows", R"({"project_path":"/nonexistent/project"})");
  EXPECT_TRUE(protocol::record_of<ResponseKind::FlowList>(empty)->flows.empty());
}

// A cloned repository can ship .corvanta, or its flows folder, as a link to a
// place elsewhere: no flow is listed from there.
TEST_F(TestFlowsDaemon, AFlowsFolderThatIsALinkListsNothing) {
  for (const char* link : {".corvanta", ".corvanta/flows"}) {
    SCOPED_TRACE(link);
    testkit::TempDir project;
    testkit::TempDir outside;
    testkit::write_file(outside / ".corvanta/flows/outside.yml", "name: x\n");
    testkit::plant_link(project / link, outside / link);
    const auto r = call("ListFlows", "{\"project_path\":" + quoted(project.path().string()) + "}");
    ASSERT_TRUE(protocol::record_of<ResponseKind::FlowList>(r));
    EXPECT_TRUE(protocol::record_of<ResponseKind::FlowList>(r)->flows.empty());
  }
}

TEST_F(TestFlowsDaemon, ARunIsStreamedAndStoredAndReadBack) {
  const fs::path p = flow("smoke.yml",
                          "name: smoke\nsteps:\n  - {label: hello, run: 'echo hello; echo oops >&2'}\n"
                          "  - {label: fails, run: 'exit 4'}\n  - {label: never, run: 'true'}\n");
  const auto started = run(p, R"(,"project_id":"p1","env_overrides":{"A":"1","API_TOKEN":"hunter2"})");
  EXPECT_EQ(started.flow_name, "smoke");
  EXPECT_EQ(started.step_count, 3u);
  std::vector<std::string> kinds;
  std::vector<std::string> lines;
  for (const auto& e : events_until_completed(started.run_id)) {
    if (const auto* o = protocol::record_of<EventKind::TestFlowOutput>(e)) {
      lines.push_back((o->is_stderr ? "err " : "out ") + o->line);
    } else {
      kinds.emplace_back(protocol::event_variant_name(e.kind));
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"TestFlowStarted", "TestStepStarted", "TestStepCompleted",
                                             "TestStepStarted", "TestStepCompleted", "TestFlowCompleted"}));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"err oops", "out hello"}));

  const auto got = call("GetFlowRun", "{\"run_id\":" + quoted(started.run_id) + "}");
  const auto* stored = protocol::record_of<ResponseKind::FlowRun>(got);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->run.status, "failed");
  EXPECT_EQ(stored->run.project_id, "p1");
  EXPECT_TRUE(stored->run.completed_at);
  EXPECT_EQ((std::array{stored->run.total_steps, stored->run.passed_steps, stored->run.failed_steps}),
            (std::array{3u, 1u, 1u}));
  const auto steps = call("GetFlowStepRuns", "{\"run_id\":" + quoted(started.run_id) + "}");
  const auto* step_list = protocol::record_of<ResponseKind::FlowStepRunList>(steps);
  ASSERT_TRUE(step_list);
  ASSERT_EQ(step_list->steps.size(), 2u);
  EXPECT_EQ(step_list->steps[1].exit_code, 4);
  EXPECT_EQ(step_list->steps[1].error, "Process exited with code Some(4)");
  const auto runs = call("ListFlowRuns", R"({"project_id":"p1"})");
  EXPECT_EQ(protocol::record_of<ResponseKind::FlowRunList>(runs)->runs.size(), 1u);
  EXPECT_TRUE(protocol::record_of<ResponseKind::FlowRunList>(call("ListFlowRuns", R"({"limit":0})"))->runs.empty());
  // a secret's value never reaches the database
  SQLite::Database db(orchestration_path().string(), SQLite::OPEN_READONLY);
  db.setBusyTimeout(10000);
  EXPECT_EQ(db.execAndGet("SELECT env_json FROM test_flow_runs").getString(), R"({"A":"1","API_TOKEN":"[redacted]"})");
}

TEST_F(TestFlowsDaemon, StopCancelsARunningRunAndUnknownOrRelativeOrMissingAreRefused) {
  const fs::path p = flow("slow.yml", "name: slow\nsteps:\n  - {label: wait, run: 'echo begun; sleep 100'}\n");
  const auto started = run(p);
  // wait for the step's command to be running
  for (;;) {
    auto m = d_->next_event(*ws_);
    ASSERT_TRUE(m);
    const auto* o = protocol::record_of<EventKind::TestFlowOutput>(std::get<protocol::WsEvent>(m->payload));
    if (o && o->line == "begun") break;
  }
  // both sent before either answer is read: one of them finds the run; the
  // other finds it too, or, when the run has already ended and left the
  // table by the time that stop is handled, is refused as for any finished
  // run. Which way it goes depends on how fast the child dies.
  const std::string id = "{\"run_id\":" + quoted(started.run_id) + "}";
  ws_->send_text(testkit::ws_request("stop1", "StopTestFlow", id));
  ws_->send_text(testkit::ws_request("stop2", "StopTestFlow", id));
  std::map<std::string, protocol::WsResponse> answers;
  while (answers.size() < 2) {
    const auto frame = ws_->receive(Daemon::kWait);
    ASSERT_TRUE(frame);
    auto m = testkit::read_ws_frame(frame);
    if (auto* e = std::get_if<protocol::WsEvent>(&m.payload)) {
      pending_.push_back(std::move(*e));
    } else {
      answers.emplace(m.id, std::move(std::get<protocol::WsResponse>(m.payload)));
    }
  }
  int stopped = 0;
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    if (const auto* refused = protocol::record_of<ResponseKind::Error>(answer)) {
      EXPECT_EQ(refused->code, 404u);
      EXPECT_EQ(refused->message, "Flow run not found or already completed: " + started.run_id);
    } else {
      EXPECT_EQ(answer.kind, ResponseKind::FlowRunStopped);
      ++stopped;
    }
  }
  EXPECT_GE(stopped, 1);
  const auto events = events_until_completed(started.run_id);
  EXPECT_EQ(protocol::record_of<EventKind::TestFlowCompleted>(events.back())->status, "cancelled");

  struct Case {
    std::string kind, data;
    std::uint32_t code;
    std::string message;
  };
  const Case cases[] = {
      {"StopTestFlow", R"({"run_id":"never-issued"})", 404, "Flow run not found or already completed: never-issued"},
      {"GetFlowRun", R"({"run_id":"never-issued"})", 404, "Flow run not found: never-issued"},
      {"RunTestFlow", R"({"flow_path":".corvanta/flows/slow.yml"})", 400,
       "Failed to start flow: flow path must be absolute"},
      {"RunTestFlow", "{\"flow_path\":" + quoted((project_.path() / "absent.yml").string()) + "}", 400,
       "Failed to start flow: Failed to parse flow: [9001] Internal error: Failed to read flow file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.data);
    const auto r = call(c.kind, c.data);
    const auto* e = protocol::record_of<ResponseKind::Error>(r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->message.substr(0, c.message.size()), c.message);
    EXPECT_FALSE(e->recoverable);
  }
}

TEST_F(TestFlowsDaemon, AFlakyTestIsReportedOnceItHasFiveOutcomes) {
  testkit::TempDir scratch;
  const fs::path p = flow("flaky.yml", "name: flaky\nrunner: cargo\nenv: {FLAKY_COUNTER: '" + (scratch / "n").string() +
                                           "'}\nsteps:\n  - {label: t, run: cargo test}\n");
  auto flaky = [&] {
    return protocol::record_of<ResponseKind::FlakyTestList>(call("GetFlakyTests", R"({"project_id":"p"})"))->tests;
  };
  for (int i = 1; i <= 5; ++i) {
    const auto started = run(p);
    events_until_completed(started.run_id);
    // four outcomes are not enough to call a test flaky
    if (i == 4) {
      EXPECT_TRUE(flaky().empty());
    }
  }
  const auto tests = flaky();
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].test_name, "flaky");
  EXPECT_EQ(tests[0].suite, "suite");
  EXPECT_EQ(tests[0].run_count, 5u);
  EXPECT_DOUBLE_EQ(tests[0].pass_rate, 0.8);
  EXPECT_EQ(tests[0].severity, "low");
}

// The first cargo on the test's PATH, none when there is none.
std::optional<fs::path> real_cargo() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / "cargo").c_str(), X_OK) == 0) return fs::path(dir) / "cargo";
  }
  return std::nullopt;
}

// The variable of the test's own environment, else $HOME/<beside_home>.
std::string own_setting(const char* name, const char* beside_home) {
  if (const char* v = std::getenv(name); v && *v) return v;
  const char* home = std::getenv("HOME");
  return (fs::path(home ? home : "") / beside_home).string();
}

TEST_F(TestFlowsDaemon, RealCargoRunsCountOnlyFinishedTests) {
  const auto cargo = real_cargo();
  if (!cargo) GTEST_SKIP() << "cargo is needed";
  // one test that always passes, one ignored, one that fails on the third run
  testkit::TempDir crate{"corvanta-flaky-crate"};
  write(crate / "Cargo.toml", "[package]\nname = \"tiny\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write(crate / "src" / "lib.rs",
        "#[cfg(test)]\nmod tests {\n"
        "    #[test]\n    fn passes() { assert_eq!(1 + 1, 2); }\n"
        "    #[test]\n    #[ignore]\n    fn later() {}\n"
        "    #[test]\n    fn flaky() {\n"
        "        let path = std::env::var(\"FLAKY_COUNTER\").unwrap();\n"
        "        let n: u32 = std::fs::read_to_string(&path).ok().and_then(|t| t.trim().parse().ok()).unwrap_or(0) + 1;\n"
        "        std::fs::write(&path, n.to_string()).unwrap();\n"
        "        assert!(n != 3, \"the third run fails\");\n    }\n}\n");
  const std::string env =
      fmt::format("{{FLAKY_COUNTER: {}, CARGO_TARGET_DIR: {}, CARGO_HOME: {}, RUSTUP_HOME: {}}}",
                  quoted((crate / "n").string()), quoted((crate / "target").string()),
                  quoted(own_setting("CARGO_HOME", ".cargo")), quoted(own_setting("RUSTUP_HOME", ".rustup")));
  const fs::path p =
      flow("real.yml",
           "name: real\nrunner: cargo\nenv: " + env + "\nsteps:\n  - {label: t, run: " +
               quoted(cargo->string() + " test --offline --manifest-path " + (crate / "Cargo.toml").string()) + "}\n");
  for (int i = 1; i <= 5; ++i) {
    const auto started = run(p);
    std::uint32_t passed = 0;
    for (const auto& e : events_until_completed(started.run_id)) {
      if (const auto* c = protocol::record_of<EventKind::TestStepCompleted>(e)) passed += c->passed_tests;
    }
    ASSERT_EQ(passed, i == 3 ? 1u : 2u) << "run " << i;
  }
  const auto tests =
      protocol::record_of<ResponseKind::FlakyTestList>(call("GetFlakyTests", R"({"project_id":"p"})"))->tests;
  ASSERT_EQ(tests.size(), 1u) << "a test that always passed, or never ran, was called flaky";
  EXPECT_EQ(tests[0].suite, "tests");
  EXPECT_EQ(tests[0].test_name, "flaky");
  EXPECT_EQ(tests[0].run_count, 5u);
  EXPECT_DOUBLE_EQ(tests[0].pass_rate, 0.8);
}

TEST_F(TestFlowsDaemon, ARunLeftRunningByAStoppedDaemonIsClosedAtTheNextStart) {
  {
    SQLite::Database db(orchestration_path().string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    db.exec(
        "INSERT INTO test_flow_runs (id, flow_path, flow_name, status, started_at, summary_json, env_json) "
        "VALUES ('stale', '/p/f.yml', 'f', 'running', 1000, '{}', '{}')");
  }
  d_->program().kill();
  d_->restart();
  ws_ = d_->authenticated();
  const auto r = call("GetFlowRun", R"({"run_id":"stale"})");
  const auto* run = protocol::record_of<ResponseKind::FlowRun>(r);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->run.status, "cancelled");
  EXPECT_TRUE(run->run.completed_at);
}

TEST_F(TestFlowsDaemon, ARunGoesOnWhenItsRowsCannotBeWrittenAndEachWriteWarnsOnce) {
  auto refuse = [&](const std::string& name, const std::string& when) {
    SQLite::Database db(orchestration_path().string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    db.exec("CREATE TRIGGER " + name + " BEFORE " + when + " BEGIN SELECT RAISE(ABORT, 'read-only'); END");
  };
  // The log lines come over the daemon's standard output, which the test
  // kit reads on a thread of its own: they can reach the test after the
  // run's last event, so each count first waits for the lines it expects.
  auto count = [&](std::string_view text, std::size_t expected) {
    std::size_t seen = 0;
    (void)d_->program().wait_for_line(
        [&](std::string_view line) { return line.find(text) != std::string_view::npos && ++seen == expected; },
        std::chrono::seconds(10));
    std::size_t n = 0;
    for (const auto& line : d_->program().stdout_lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  const fs::path p = flow("ro.yml", "name: ro\nsteps:\n  - {label: a, run: 'echo a'}\n  - {label: b, run: 'echo b'}\n");
  // the run's row is stored; its step rows and its final update are refused
  refuse("no_steps", "INSERT ON test_step_runs");
  refuse("no_updates", "UPDATE ON test_flow_runs");
  auto started = run(p);
  auto events = events_until_completed(started.run_id);
  EXPECT_EQ(protocol::record_of<EventKind::TestFlowCompleted>(events.back())->status, "passed");
  EXPECT_EQ(count("Failed to persist step run: [5003] Database write failed: read-only", 2), 2u);
  EXPECT_EQ(count("Failed to update flow run status: [5003] Database write failed: read-only", 1), 1u);
  // now the run's row itself is refused too: the run still starts and ends
  refuse("no_runs", "INSERT ON test_flow_runs");
  started = run(p);
  events = events_until_completed(started.run_id);
  EXPECT_EQ(protocol::record_of<EventKind::TestFlowCompleted>(events.back())->status, "passed");
  EXPECT_EQ(count("Failed to persist flow run: [5003] Database write failed: read-only", 1), 1u);
  EXPECT_EQ(count("Failed to persist step run: [5003] Database write failed: read-only", 4), 4u);
}

}  // namespace
}  // namespace corvanta::daemon
