// The autopilot's requests through the real daemon over a real WebSocket:
// a run over an empty board reports each iteration to the session's
// subscribers and ends at its limit; the status, stop and the refusals.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/costs.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/temp.h"

#include "daemon_fixture.h"

namespace {

namespace protocol = corvanta::protocol;
using corvanta::daemon::handlers::testing::answer;
using corvanta::daemon::handlers::testing::DaemonTest;
using corvanta::testkit::Daemon;
using corvanta::testkit::TempDir;
using protocol::EventKind;
using protocol::ResponseKind;

// Each test drives the autopilot's requests through a started daemon and checks both the answers
// and the events on one WebSocket. A session is made for a temporary folder and subscribed first,
// then a run is started under that session's id, and the test alternates requests with reads of
// the next event. Events are compared one by one as short texts, so a missing, extra or reordered
// event fails at the read where it shows. Tests that need turns start the daemon again with a
// shell script standing in for the `claude` tool, and learn what the script did from files it
// leaves beside itself.
class AutopilotDaemon : public DaemonTest {
 protected:
  // Starts a daemon with the ordinary environment; tests that need a scripted tool call
  // start_with_claude afterwards, which hands use() another daemon, so a session must be made
  // after that call and not before.
  void SetUp() override { start(); }

  void start(Daemon::Options options = {}) { use(Daemon::with_home_files({}, std::move(options))); }

  // A chat session's orchestration session in `folder`, its events subscribed.
  std::string session_in(const TempDir& folder) {
    // The folder's path itself goes in as project_id. It is spliced into the JSON unescaped, so it
    // must hold no quote or backslash.
    const auto created = call("CreateSession", R"({"project_id":")" + folder.path().string() + R"(","config":{}})");
    const auto* sid = created.get_if<protocol::SessionIdData>();
    // gtest's ASSERT macros need a void function, so a failure here is recorded, an empty id is
    // returned, and the callers stop on it with ASSERT_FALSE(id.empty()).
    EXPECT_NE(sid, nullptr) << answer(created);
    if (sid == nullptr) return "";
    // Subscribing before a run exists is what lets the tests expect "Started 0" as their first
    // event.
    EXPECT_EQ(answer(call("Subscribe", R"({"channels":[{"channel":"Session","id":")" + sid->session_id + R"("}]})")),
              "Ok Subscribed");
    return sid->session_id;
  }

  // The data text of the answer, as the client receives it.
  std::string wire(const protocol::WsResponse& r) {
    // The message is serialized again and cut down to its data: the 7 skipped characters are the
    // key "data" with its quotes and colon, the 2 dropped at the end are the braces closing the
    // payload and the message. So `"data":{"a":1}}}` gives `{"a":1}`, which holds only while data
    // is the last member of the payload and the payload the last of the message.
    auto text = protocol::write_ws_message(protocol::WsMessage{"w", r, std::nullopt});
    const auto at = text->find(R"("data":)");
    return text->substr(at + 7, text->size() - at - 7 - 2);
  }

  // Gives the next event as one line of text. Kinds without a form of their own come back as their
  // bare name instead of being skipped, so an unexpected event shows up in the failed comparison;
  // "none" means that no event came.
  std::string next_event() {
    auto m = d_->next_event(*ws_);
    if (!m) return "none";
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    if (const auto* d = e.get_if<protocol::AutopilotIterationStartedData>())
      return "Started " + std::to_string(d->iteration);
    if (const auto* d = e.get_if<protocol::AutopilotIterationCompletedData>())
      return "Completed " + std::to_string(d->iteration) + " " + d->summary;
    // Six fixed decimals keep the text comparison free of the last digits of floating-point sums.
    if (const auto* d = e.get_if<protocol::CostUpdatedData>())
      return fmt::format("Cost {} {} {:.6f} {:.6f}", d->input_tokens, d->output_tokens, d->cost_usd, d->total_cost);
    // Stopped and paused events share this record, so the kind's name goes in front to tell them
    // apart.
    if (const auto* d = e.get_if<protocol::SessionIdReasonData>())
      return std::string(protocol::event_variant_name(e.kind)) + " " + d->reason;
    return std::string(protocol::event_variant_name(e.kind));
  }

  // A daemon that finds `script` as its `claude` tool, first on PATH.
  void start_with_claude(const std::string& script) {
    {
      // The inner block closes the stream before the daemon can run the script: the text is
      // flushed by then, and Linux refuses to execute a file that is still open for writing.
      std::ofstream out(bin_ / "claude");
      out << "#!/bin/sh\n" << script;
    }
    ::chmod((bin_ / "claude").c_str(), 0755);
    // The inherited PATH stays behind the script's folder because the scripts themselves call
    // dirname, cat and sleep.
    start(Daemon::Options{{}, {{"PATH", bin_.path().string() + ":" + std::getenv("PATH")}}});
  }

  // The task names no session, and the runs below still take it up. Its title and description
  // differ on purpose, so that a test can tell which of them reaches the tool.
  std::string pending_task() {
    const auto task = call("CreateTask", R"({"project_id":"p","title":"Parser","description":"Write the parser"})");
    const auto* created = task.get_if<protocol::TaskIdData>();
    EXPECT_NE(created, nullptr) << answer(task);
    return created ? created->task_id : "";
  }

  // The lines of a file the tool writes, once it has at least n of them.
  std::vector<std::string> lines_of(const std::string& name, std::size_t n) {
    // The file is written by another process, so it is read again from the start every 10 ms; one
    // that does not exist yet counts as having no lines. At the deadline the lines found so far
    // are returned, which is why callers check the size.
    const auto deadline = std::chrono::steady_clock::now() + Daemon::kWait;
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < deadline) {
      lines.clear();
      std::ifstream in(bin_ / name);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

  // Holds the `claude` script and the files it writes through `dirname "$0"`, where lines_of looks
  // for them.
  TempDir bin_;
};

TEST_F(AutopilotDaemon, AnEmptyBoardRunEndsAtItsLimitAndStopRemovesIt) {
  TempDir project;
  const std::string id = session_in(project);
  ASSERT_FALSE(id.empty());

  // With no task created, both iterations finish without a turn, so this test needs no scripted
  // tool.
  EXPECT_EQ(answer(call("StartAutopilot", R"({"session_id":")" + id + R"(","config":{"max_iterations":2}})")),
            "Ok Autopilot started for session " + id);
  EXPECT_EQ(next_event(), "Started 0");
  EXPECT_EQ(next_event(), "Completed 0 No pending tasks");
  EXPECT_EQ(next_event(), "Started 1");
  EXPECT_EQ(next_event(), "Completed 1 No pending tasks");
  EXPECT_EQ(next_event(), "AutopilotStopped completed");

  const auto status = call("GetAutopilotStatus", R"({"session_id":")" + id + R"("})");
  const auto* info = status.get_if<protocol::AutopilotStatusData>();
  ASSERT_NE(info, nullptr) << answer(status);
  EXPECT_EQ(info->status.status, "stopped");
  // The iterations are numbered from 0, but the status counts the finished ones: after 0 and 1 it
  // says 2.
  EXPECT_EQ(info->status.iteration, 2u);
  EXPECT_EQ(info->status.max_iterations, std::optional<std::uint32_t>(2));
  EXPECT_FALSE(info->status.thread_id);

  // An ended run stays registered until it is stopped or replaced, so pause and resume still find
  // it.
  EXPECT_EQ(answer(call("PauseAutopilot", R"({"session_id":")" + id + R"("})")),
            "Ok Autopilot paused for session " + id);
  EXPECT_EQ(next_event(), "AutopilotPaused user request");
  EXPECT_EQ(answer(call("ResumeAutopilot", R"({"session_id":")" + id + R"("})")),
            "Ok Autopilot resumed for session " + id);
  EXPECT_EQ(answer(call("StopAutopilot", R"({"session_id":")" + id + R"("})")),
            "Ok Autopilot stopped for session " + id);
  // Once the run is removed the status is an idle record and not an error. It is compared as raw
  // text to pin what a client receives, such as the null limit and the cost written as 0.0.
  EXPECT_EQ(
      wire(call("GetAutopilotStatus", R"({"session_id":")" + id + R"("})")),
      R"({"status":{"session_id":")" + id +
          R"(","status":"idle","iteration":0,"max_iterations":null,"total_cost":0.0,"retry_count":0,"stall_detected":false}})");
  EXPECT_EQ(answer(call("StopAutopilot", R"({"session_id":")" + id + R"("})")),
            "404 Autopilot session " + id + " not found");
}

TEST_F(AutopilotDaemon, ATurnWorksOnTheTaskInTheProjectFolderAndIsReported) {
  // the tool records where it ran, how and on what, and answers in its
  // stream-json form, the run's tokens on the result line
  start_with_claude(
      "d=\"$(dirname \"$0\")\"\n"
      "pwd > \"$d/calls\"\n"
      "echo \"$@\" >> \"$d/calls\"\n"
      "cat >> \"$d/calls\"\n"
      "echo\n"
      R"(echo '{"type":"system","subtype":"init","session_id":"x"}')"
      "\n"
      R"(echo '{"type":"assistant","message":{"content":[{"type":"text","text":"Parser written"}],)"
      R"("usage":{"input_tokens":9000,"output_tokens":500}}}')"
      "\n"
      R"(echo '{"type":"result","subtype":"success","result":"Parser written","total_cost_usd":0.05,)"
      R"("usage":{"input_tokens":12000,"cache_read_input_tokens":30000,"output_tokens":800}}')"
      "\n");
  TempDir project;
  const std::string id = session_in(project);
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(pending_task().empty());
  EXPECT_EQ(answer(call("StartAutopilot", R"({"session_id":")" + id + R"(","config":{"max_iterations":1}})")),
            "Ok Autopilot started for session " + id);
  EXPECT_EQ(next_event(), "Started 0");
  // the run's tokens at the CLI model's price (3 and 15 dollars a million)
  EXPECT_EQ(next_event(), "Cost 12000 800 0.048000 0.048000");
  EXPECT_EQ(next_event(), "Completed 0 Parser written");
  EXPECT_EQ(next_event(), "AutopilotStopped completed");
  // The script writes three lines: its folder, its arguments and its standard input, which the
  // bare echo ends with a newline.
  const auto calls = lines_of("calls", 3);
  ASSERT_EQ(calls.size(), 3u);
  // Both paths are made canonical because the temporary folder may be reached through a symbolic
  // link, while pwd may print the resolved one.
  EXPECT_EQ(std::filesystem::canonical(calls[0]), std::filesystem::canonical(project.path()));
  EXPECT_NE(calls[1].find("--session-id"), std::string::npos) << calls[1];
  EXPECT_EQ(calls[2], "Write the parser");
}

// The script notes its pid and then uses exec, which keeps that pid, so the number in the file is
// the sleeping process itself. It appends, so a second call of the tool would add a second line.
TEST_F(AutopilotDaemon, StopDuringATurnEndsTheToolAndStartsNoOtherTurn) {
  // a tool that never answers
  start_with_claude("echo $$ >> \"$(dirname \"$0\")/pids\"\nexec sleep 600\n");
  TempDir project;
  const std::string id = session_in(project);
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(pending_task().empty());
  // No config is given, so a limit of one iteration cannot be the reason that no other turn
  // follows.
  EXPECT_EQ(answer(call("StartAutopilot", R"({"session_id":")" + id + R"("})")),
            "Ok Autopilot started for session " + id);
  EXPECT_EQ(next_event(), "Started 0");
  // "Started 0" does not prove that the tool runs yet; its pid in the file does, and only then is
  // there a turn to stop.
  const auto pids = lines_of("pids", 1);
  ASSERT_EQ(pids.size(), 1u);
  const pid_t pid = std::stoi(pids[0]);
  EXPECT_EQ(answer(call("StopAutopilot", R"({"session_id":")" + id + R"("})")),
            "Ok Autopilot stopped for session " + id);
  EXPECT_EQ(next_event(), "AutopilotStopped user request");
  // the tool is killed with the turn
  const auto deadline = std::chrono::steady_clock::now() + Daemon::kWait;
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that has not
  // been reaped still exists, so the loop waits for the reaping too.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // This last call also sets the errno checked next, so no other system call may come between
  // them.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  const auto status = call("GetAutopilotStatus", R"({"session_id":")" + id + R"("})");
  EXPECT_EQ(status.get_if<protocol::AutopilotStatusData>()->status.status, "idle");
  // nothing more of the run: no event, no second call of the tool
  EXPECT_FALSE(d_->next_event(*ws_, std::chrono::milliseconds(300)));
  EXPECT_EQ(lines_of("pids", 1).size(), 1u);
}

// The first failure already counts as 1 and so reaches max_retries 1: the run ends without a retry
// event.
TEST_F(AutopilotDaemon, AFailedTurnWithoutRetriesLeavesTheRunInErrorUntilANewStart) {
  start_with_claude("echo 'no model here' >&2\nexit 3\n");
  TempDir project;
  const std::string id = session_in(project);
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(pending_task().empty());

  const std::string start_data = R"({"session_id":")" + id + R"(","config":{"max_retries":1}})";
  EXPECT_EQ(answer(call("StartAutopilot", start_data)), "Ok Autopilot started for session " + id);
  EXPECT_EQ(next_event(), "Started 0");
  EXPECT_EQ(next_event(), "AutopilotStopped max retries exceeded");
  auto status = call("GetAutopilotStatus", R"({"session_id":")" + id + R"("})");
  ASSERT_NE(status.get_if<protocol::AutopilotStatusData>(), nullptr) << answer(status);
  EXPECT_EQ(status.get_if<protocol::AutopilotStatusData>()->status.status, "error");
  EXPECT_EQ(status.get_if<protocol::AutopilotStatusData>()->status.retry_count, std::optional<std::uint32_t>(1));

  // a new start replaces the ended run with a fresh one
  EXPECT_EQ(answer(call("StartAutopilot", start_data)), "Ok Autopilot started for session " + id);
  EXPECT_EQ(next_event(), "Started 0");
  EXPECT_EQ(next_event(), "AutopilotStopped max retries exceeded");
  status = call("GetAutopilotStatus", R"({"session_id":")" + id + R"("})");
  // A count of 1 and not 2 shows that the second run did not inherit the first one's failures.
  EXPECT_EQ(status.get_if<protocol::AutopilotStatusData>()->status.retry_count, std::optional<std::uint32_t>(1));
}

// Start is refused for lack of a folder, the others for lack of a run; their answers also show
// that the refused start registered nothing.
TEST_F(AutopilotDaemon, RequestsForASessionWithoutARunOrAFolderAreRefused) {
  EXPECT_EQ(answer(call("StartAutopilot", R"({"session_id":"nowhere"})")),
            "404 Autopilot session nowhere has no project folder");
  EXPECT_EQ(answer(call("PauseAutopilot", R"({"session_id":"nowhere"})")), "404 Autopilot session nowhere not found");
  EXPECT_EQ(answer(call("ResumeAutopilot", R"({"session_id":"nowhere"})")), "404 Autopilot session nowhere not found");
  EXPECT_EQ(answer(call("StopAutopilot", R"({"session_id":"nowhere"})")), "404 Autopilot session nowhere not found");
}

}  // namespace
