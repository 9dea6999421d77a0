// Mission control through the real daemon over a real WebSocket: spawning
// under limits, the board, task moves that release held agents, and the
// control of agents.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "corvanta/json/parse.h"
#include "corvanta/json/value.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/temp.h"

namespace {

namespace protocol = corvanta::protocol;
namespace json = corvanta::json;
using corvanta::testkit::Daemon;
using corvanta::testkit::WsClient;
using protocol::EventKind;
using protocol::ResponseKind;

// std::get throws on an event, so this takes only messages that are answers.
protocol::WsResponse response(const protocol::WsMessage& m) { return std::get<protocol::WsResponse>(m.payload); }

// Puts an answer into one line that a test can compare: "404 ..." for an error, "Ok ..." for a
// message, "Rejected ..." for a refused dispatch, and otherwise the name of the variant.
std::string answer(const protocol::WsResponse& r) {
  if (const auto* e = r.get_if<protocol::ErrorData>()) return std::to_string(e->code) + " " + e->message;
  if (const auto* m = r.get_if<protocol::MessageData>()) return "Ok " + m->message;
  if (const auto* m = r.get_if<protocol::ReasonData>()) return "Rejected " + m->reason;
  return std::string(protocol::response_variant_name(r.kind));
}

class MissionDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stand-in `claude` first on the daemon's PATH: a run whose prompt
    // says "quick" finishes at once, one that says "counted" too, answering
    // as the tool's json output does (with its usage and cost); every other
    // one works until the daemon is gone.
    const auto claude = bin_.path() / "claude";
    corvanta::testkit::write_file(claude,
                                  "#!/bin/bash\ninput=\"$(cat)\"\n"
                                  "case \"$input $*\" in *quick*) echo \"finished by the stand-in\"; exit 0;; esac\n"
                                  "case \"$input\" in *counted*) echo '{\"type\":\"result\",\"subtype\":\"success\","
                                  "\"is_error\":false,\"result\":\"Counted\",\"total_cost_usd\":0.0123,"
                                  "\"usage\":{\"input_tokens\":4000,\"output_tokens\":210}}'; exit 0;; esac\n"
                                  "while kill -0 $PPID 2>/dev/null; do sleep 0.2; done\n");
    std::filesystem::permissions(claude, std::filesystem::perms::owner_all);
    Daemon::Options options;
    // The system folders remain because the script needs `cat` and `sleep`.
    options.env["PATH"] = bin_.path().string() + ":/usr/bin:/bin";
    d_ = std::make_unique<Daemon>(options);
    ws_ = d_->authenticated();
    // The subscription is on the connection that also carries the requests, so events arrive
    // between the answers. A failure here stops the test before its body.
    ASSERT_EQ(call("Subscribe", R"({"channels":[{"channel":"Tasks"},{"channel":"Agents"}]})").kind, ResponseKind::Ok);
  }

  // Each request gets a fresh id; SetUp's Subscribe takes "r1".
  protocol::WsResponse call(const std::string& kind, const std::string& data = "") {
    return response(d_->request(*ws_, "r" + std::to_string(++next_), kind, data));
  }

  // The strings are pasted into the JSON as they are, so the caller escapes them. A failed spawn
  // is reported and returns empty data, which lets the test go on to its later checks.
  protocol::MissionAgentSpawnedData spawn(const std::string& session, const std::string& name,
                                          const std::string& role = "coder") {
    const auto r = call("MissionSpawnAgent",
                        R"({"session_id":")" + session + R"(","role":")" + role + R"(","name":")" + name + R"("})");
    const auto* s = r.get_if<protocol::MissionAgentSpawnedData>();
    EXPECT_NE(s, nullptr) << answer(r);
    return s ? *s : protocol::MissionAgentSpawnedData{};
  }

  // The agents, tasks and summary in the result are JSON texts, not parsed values, so the tests
  // can compare them literally.
  protocol::MissionControlStateData board(const std::string& session) {
    const auto r = call("GetMissionControl", R"({"session_id":")" + session + R"("})");
    return *r.get_if<protocol::MissionControlStateData>();
  }

  std::string move(const std::string& task, const std::string& column) {
    return answer(call("MissionMoveTask", R"({"task_id":")" + task + R"(","column":")" + column + R"("})"));
  }

  // Events as "Kind id text" until one reads `expected` (returned) or none
  // comes in time ("none"); the runs' own events pass by on the way.
  std::string wait_for(const std::string& expected) {
    // Events read on the way are dropped. Two events must therefore be awaited in the order they
    // are sent: waiting for the later one first would use up the earlier one.
    while (auto m = d_->next_event(*ws_)) {
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      std::string text;
      if (const auto* s = protocol::record_of<EventKind::MissionAgentStatusChanged>(e))
        text = "MissionAgentStatusChanged " + s->agent_id + " " + s->status;
      if (const auto* s = protocol::record_of<EventKind::TaskStatusChanged>(e))
        text = "TaskStatusChanged " + s->task_id + " " + s->old_status + "->" + s->new_status;
      // The session id arrives as the task's project_id, so a spawn in "s1" gives a text ending in
      // "s1".
      if (const auto* s = protocol::record_of<EventKind::TaskCreated>(e))
        text = "TaskCreated " + s->task_id + " " + s->title + " " + s->project_id;
      if (text == expected) return text;
    }
    return "none";
  }

  corvanta::testkit::TempDir bin_{"corvanta-mission-bin"};
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<WsClient> ws_;
  int next_ = 0;
};

TEST_F(MissionDaemon, AnUnknownSessionHasAnEmptyBoardAndNoLimits) {
  const auto b = board("nowhere");
  EXPECT_EQ(b.agents, "[]");
  EXPECT_EQ(b.tasks, "[]");
  // The keys stand in alphabetical order here, while the summary of a session with agents begins
  // with total_agents. The texts are compared literally, so the difference counts.
  EXPECT_EQ(b.summary, R"({"active_agents":0,"tasks_by_column":{},"total_agents":0,"total_cost_usd":0.0,"total_tasks":0,)"
                       R"("total_tokens":0})");
  EXPECT_EQ(call("GetAgentMessages", R"({"session_id":"nowhere","agent_id":"a"})")
                .get_if<protocol::MissionAgentMessagesData>()
                ->messages,
            "[]");
  const auto limits = call("GetMissionConcurrencyLimits", R"({"session_id":"nowhere"})");
  // Equal to default-made data, so asking about an unknown session is not an error.
  EXPECT_EQ(*limits.get_if<protocol::MissionConcurrencyLimitsData>(), (protocol::MissionConcurrencyLimitsData{}));
  EXPECT_EQ(answer(call("MissionPauseAgent", R"({"agent_id":"ghost"})")), "404 Agent ghost not found in any session");
  EXPECT_EQ(move("ghost-task", "Done"), "404 Task ghost-task not found in any mission-control session");
}

TEST_F(MissionDaemon, SpawningUnderLimitsAndTheAgentItMakes) {
  // A global limit of 0 admits nobody; it does not mean "no limit".
  EXPECT_EQ(answer(call("MissionSetConcurrencyLimits", R"({"session_id":"s0","per_column":{},"global":0})")),
            "Ok Concurrency limits updated for session 's0'");
  // Without a target column the spawn is meant for InProgress.
  EXPECT_EQ(answer(call("MissionSpawnAgent", R"({"session_id":"s0","role":"coder","name":"n"})")),
            "Rejected Concurrency limit reached for column 'InProgress' in session 's0'");
  // Column names are taken in any case and by status name: "COMPLETED" is the column Done.
  EXPECT_EQ(
      answer(call("MissionSpawnAgent", R"({"session_id":"s0","role":"coder","name":"n","target_column":"COMPLETED"})")),
      "Rejected Concurrency limit reached for column 'Done' in session 's0'");
  const auto limits = call("GetMissionConcurrencyLimits", R"({"session_id":"s0"})");
  // The stored 0 comes back as a value that was set, distinct from the unset limits of an unknown
  // session.
  EXPECT_EQ(*limits.get_if<protocol::MissionConcurrencyLimitsData>(), (protocol::MissionConcurrencyLimitsData{{}, 0u}));

  // The raw string keeps its backslashes, so the JSON holds \" and the agent's name becomes Sec
  // "one".
  const auto a = spawn("s1", R"(Sec \"one\")", "SECURITY");
  // The answer repeats the role as sent, while the board below shows it as "Security".
  EXPECT_EQ(a.role, "SECURITY");
  EXPECT_EQ(a.name, "Sec \"one\"");
  EXPECT_EQ(wait_for("TaskCreated " + a.task_id + " Sec \"one\" s1"), "TaskCreated " + a.task_id + " Sec \"one\" s1");
  const auto b = board("s1");
  const json::Value agents = json::parse(b.agents).value();
  ASSERT_EQ(agents.as_array().size(), 1u);
  // Field 6 is started_at. Its value cannot be known beforehand, so it is copied from the board
  // into the expected text, and the rest is still compared exactly.
  const std::string started = json::to_string(agents.as_array()[0].as_object()[6].value);
  EXPECT_EQ(b.agents, R"([{"id":")" + a.agent_id +
                          R"(","name":"Sec \"one\"","role":"Security","status":"Working",)"
                          R"("current_task":")" +
                          a.task_id + R"(","session_id":"s1","started_at":)" + started +
                          R"(,"tokens_used":0,"cost_usd":0.0,"messages_sent":0}])");
  const json::Value tasks = json::parse(b.tasks).value();
  ASSERT_EQ(tasks.as_array().size(), 1u);
  const auto& task = tasks.as_array()[0].as_object();
  // The tasks are read by position, so a field added, removed or moved shows up here. Field 5 is
  // the status and field 29 the agent's id.
  ASSERT_EQ(task.size(), 52u);
  EXPECT_EQ(task[0].name, "id");
  EXPECT_EQ(task[51].name, "handover_log");
  EXPECT_EQ(json::to_string(task[5].value), R"("InProgress")");
  EXPECT_EQ(json::to_string(task[29].value), "\"" + a.agent_id + "\"");
  EXPECT_EQ(b.summary, R"({"total_agents":1,"active_agents":1,"total_tasks":1,"tasks_by_column":{"InProgress":1},)"
                       R"("total_cost_usd":0.0,"total_tokens":0})");

  // a limit of one per column now counts the working agent on its task
  call("MissionSetConcurrencyLimits", R"({"session_id":"s1","per_column":{"Review":1,"review":0}})");
  // The agent takes up the limit of 1 although its own task is in InProgress. The "review":0 key
  // has no effect: with 0 in force the same spawn further down would be refused too, and it is
  // admitted.
  EXPECT_EQ(answer(call("MissionSpawnAgent", R"({"session_id":"s1","role":"x","name":"m","target_column":"review"})")),
            "Rejected Concurrency limit reached for column 'Review' in session 's1'");
  // The agent is paused before it is stopped, so stopping is shown to work from the paused state.
  EXPECT_EQ(answer(call("MissionPauseAgent", R"({"agent_id":")" + a.agent_id + R"("})")),
            "Ok Agent " + a.agent_id + " paused");
  EXPECT_EQ(answer(call("MissionStopAgent", R"({"agent_id":")" + a.agent_id + R"("})")),
            "Ok Agent " + a.agent_id + " stopped");
  // a stopped agent no longer counts
  const auto c = call("MissionSpawnAgent", R"({"session_id":"s1","role":"x","name":"m","target_column":"review"})");
  ASSERT_EQ(c.kind, ResponseKind::MissionAgentSpawned) << answer(c);
  EXPECT_NE(c.get_if<protocol::MissionAgentSpawnedData>()->task_id, a.task_id);
  // A stopped agent can be resumed even after another one has been spawned into the place it left.
  EXPECT_EQ(answer(call("MissionResumeAgent", R"({"agent_id":")" + a.agent_id + R"("})")),
            "Ok Agent " + a.agent_id + " resumed");
}

TEST_F(MissionDaemon, ParallelSpawnsUnderAGlobalLimitAdmitExactlyThatMany) {
  call("MissionSetConcurrencyLimits", R"({"session_id":"team","per_column":{},"global":3})");
  // The requests go out back to back without waiting for answers, so the daemon can have many of
  // them in hand at once. That is what puts the limit to the test.
  for (int i = 0; i < 20; ++i)
    ws_->send_text(corvanta::testkit::ws_request(
        "p" + std::to_string(i), "MissionSpawnAgent",
        R"({"session_id":"team","role":"tester","name":"t)" + std::to_string(i) + R"("})"));
  int spawned = 0, rejected = 0;
  // Only answers are counted; the agents' and tasks' events come in between on the same connection
  // and are passed over. The loop ends after twenty answers, in whatever order they come.
  for (int answers = 0; answers < 20;) {
    const auto m = corvanta::testkit::read_ws_frame(ws_->receive(Daemon::kWait));
    if (!std::holds_alternative<protocol::WsResponse>(m.payload)) continue;
    ++answers;
    const auto& r = std::get<protocol::WsResponse>(m.payload);
    if (r.kind == ResponseKind::MissionAgentSpawned) ++spawned;
    if (r.kind == ResponseKind::MissionDispatchRejected) ++rejected;
  }
  EXPECT_EQ(spawned, 3);
  // 3 + 17 = 20, so no request got any other kind of answer.
  EXPECT_EQ(rejected, 17);
  const json::Value agents = json::parse(board("team").agents).value();
  // A refused spawn leaves no agent on the board.
  EXPECT_EQ(agents.as_array().size(), 3u);
}

TEST_F(MissionDaemon, CompletingATaskReleasesTheAgentHeldOnItsDependant) {
  const auto first = spawn("s", "first");
  const auto second = spawn("s", "second");
  // The dependant comes first: `second` waits for `first`, and the answer writes it as "second ->
  // first".
  EXPECT_EQ(answer(call("AddTaskDependency",
                        R"({"task_id":")" + second.task_id + R"(","depends_on_task_id":")" + first.task_id + R"("})")),
            "Ok Dependency added: " + second.task_id + " -> " + first.task_id);
  const std::string held = "MissionAgentStatusChanged " + second.agent_id + " blocked";
  EXPECT_EQ(wait_for(held), held);
  // A blocked agent's status is an object with the reason in it, where other statuses are plain
  // strings such as "Working".
  EXPECT_NE(board("s").agents.find(R"({"Blocked":{"reason":"Waiting on dependency )" + first.task_id + R"("}})"),
            std::string::npos);

  // the answer repeats the column as sent
  EXPECT_EQ(move(first.task_id, "dOnE"), "Ok Task " + first.task_id + " moved to dOnE");
  const std::string unblocked = "TaskStatusChanged " + second.task_id + " blocked->unblocked";
  // The task's event is awaited before the agent's. As wait_for drops what it reads, this also
  // fixes the order in which the daemon sends them.
  EXPECT_EQ(wait_for(unblocked), unblocked);
  const std::string released = "MissionAgentStatusChanged " + second.agent_id + " working";
  EXPECT_EQ(wait_for(released), released);
  EXPECT_EQ(board("s").agents.find("Blocked"), std::string::npos);
}

TEST_F(MissionDaemon, TheBoardCountsEachStatusInItsColumn) {
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(spawn("cols", "a" + std::to_string(i)).task_id);
  // each run's first report ("starting", which puts its task in progress)
  // is in before its task is moved: one coming in after the move would take
  // the task back
  for (const auto& id : ids) {
    // The audit log is polled because it keeps the first report, whereas an event might already
    // have been read past. The time limit applies to each task anew.
    const auto until = std::chrono::steady_clock::now() + Daemon::kWait;
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < until) {
      const auto r = call("GetTaskAuditLog", R"({"task_id":")" + id + R"("})");
      if (const auto* log = r.get_if<protocol::TaskAuditLogData>())
        for (const auto& e : log->entries) started = started || e.action == "agent_progress";
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(started) << "the run of task " << id << " never reported its start";
  }
  // An unknown column is not an error: the task goes to Pending.
  EXPECT_EQ(move(ids[0], "something else"), "Ok Task " + ids[0] + " moved to something else");  // Pending
  // The space is accepted, so "In Progress" and "InProgress" name the same column.
  EXPECT_EQ(move(ids[1], "In Progress"), "Ok Task " + ids[1] + " moved to In Progress");
  EXPECT_EQ(move(ids[2], "review"), "Ok Task " + ids[2] + " moved to review");
  EXPECT_EQ(move(ids[3], "completed"), "Ok Task " + ids[3] + " moved to completed");
  // These three are set as statuses through UpdateTask and not by moving the task to a column.
  // They go to ids[4] to ids[6], after the four moved above.
  const char* updated[] = {"failed", "skipped", "blocked"};
  for (int i = 0; i < 3; ++i)
    call("UpdateTask", R"({"task_id":")" + ids[4 + i] + R"(","status":")" + updated[i] + R"("})");
  const auto b = board("cols");
  // The seven statuses fold into three columns, 3 + 2 + 2 = 7. Review and Blocked have no key of
  // their own, so such tasks are counted in one of these. The seven agents stay active, because
  // moving a task does not end the agent working on it.
  EXPECT_EQ(b.summary,
            R"({"total_agents":7,"active_agents":7,"total_tasks":7,"tasks_by_column":{"Done":3,"InProgress":2,)"
            R"("Pending":2},"total_cost_usd":0.0,"total_tokens":0})");
  std::vector<std::string> statuses;
  const auto parsed = json::parse(b.tasks);
  ASSERT_TRUE(parsed.ok()) << b.tasks;
  // Field 5 keeps the exact status that the summary's columns fold together. The tasks come in the
  // order they were spawned.
  for (const auto& t : parsed.value().as_array()) statuses.push_back(json::to_string(t.as_object()[5].value));
  EXPECT_EQ(statuses, (std::vector<std::string>{R"("Pending")", R"("InProgress")", R"("Review")", R"("Completed")",
                                                R"("Failed")", R"("Skipped")", R"("Blocked")"}));
}

}  // namespace

namespace {

TEST_F(MissionDaemon, AnAgentFollowsItsRun) {
  const auto quick = spawn("runs", "quick one");
  const std::string completed = "MissionAgentStatusChanged " + quick.agent_id + " completed";
  EXPECT_EQ(wait_for(completed), completed);
  // The event says "completed", the board says "Done" for the same state.
  EXPECT_NE(board("runs").agents.find(R"("status":"Done")"), std::string::npos);
  // a stopped agent's run ends with it
  const auto slow = spawn("runs", "slow one");
  EXPECT_EQ(answer(call("MissionStopAgent", R"({"agent_id":")" + slow.agent_id + R"("})")),
            "Ok Agent " + slow.agent_id + " stopped");
  // The run went with the agent, so asking for its status is now an error and not an answer saying
  // "stopped".
  const auto status = call("GetAgentStatus", R"({"agent_id":")" + slow.agent_id + R"("})");
  EXPECT_EQ(status.kind, ResponseKind::Error) << answer(status);
}

// An agent's tokens and cost on the board are what its run reported; an
// agent whose run reported none has none to add to the session's totals.
TEST_F(MissionDaemon, AnAgentOnTheBoardCarriesWhatItsRunUsed) {
  const auto counted = spawn("usage", "counted one");
  const std::string completed = "MissionAgentStatusChanged " + counted.agent_id + " completed";
  EXPECT_EQ(wait_for(completed), completed);
  // This run prints plain text without any usage, which leaves the agent at 0 tokens and a cost of
  // 0.0.
  const auto quick = spawn("usage", "quick one");
  const std::string done = "MissionAgentStatusChanged " + quick.agent_id + " completed";
  EXPECT_EQ(wait_for(done), done);
  const auto b = board("usage");
  const auto agents = json::parse(b.agents);
  ASSERT_TRUE(agents) << b.agents;
  // Keyed by name, so the check does not depend on the order of the agents.
  std::map<std::string, std::string> used;
  for (const auto& a : agents->as_array())
    used[a.find("name")->as_string()] =
        json::to_string(*a.find("tokens_used")) + " " + json::to_string(*a.find("cost_usd"));
  EXPECT_EQ(used, (std::map<std::string, std::string>{{"counted one", "4210 0.0123"}, {"quick one", "0 0.0"}}));
  // The second agent adds nothing, so the session's totals equal the first agent's figures.
  EXPECT_NE(b.summary.find(R"("total_cost_usd":0.0123,"total_tokens":4210)"), std::string::npos) << b.summary;
}

}  // namespace
