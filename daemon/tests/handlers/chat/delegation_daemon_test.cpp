// A chat turn that delegates, end to end over the real daemon and a real
// WebSocket client, with the Anthropic API provider against a local
// stand-in of the Messages API: the orchestrator creates a task, spawns an
// agent on the id it read from task_create's answer, and the agent's
// worker (same stand-in, its own system prompt) answers. The client sees
// the turn end and the agent's reports; the stored task ends Completed
// (Failed when the provider refuses the agent) with its agent and one
// "agent_spawned" audit row, and the agent is let go. A second spawn of
// the task while its agent runs starts none; without a project folder no
// agent starts and the task stays Pending. Each spawn waits for the user's
// approval (the default mode asks before work is handed to an agent); the
// client approves it. Mission control of the chat session shows the agent
// on its task while it runs and follows its run to Done or Error.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/http_server.h"

namespace {

namespace protocol = corvanta::protocol;
namespace testkit = corvanta::testkit;
namespace json = corvanta::json;
using protocol::EventKind;
using testkit::Daemon;
using testkit::HttpRequest;
using testkit::HttpResponse;

const std::string kInstructions = "You are the release-notes agent.";

// the stand-in's answers (testkit/anthropic_messages.h)
auto* const message = &testkit::anthropic_message;
auto* const text = &testkit::anthropic_text;
auto* const tool_use = &testkit::anthropic_tool_use;

// The stand-in Messages API. The orchestrator (its system prompt names
// it) creates a task, then spawns an agent on the id task_create answered
// with (`spawns` calls in one answer), then says so; every other request
// is the agent's and gets `worker_answer`, when `hold_worker` only after
// release().
struct Api {
  Api(HttpResponse worker_answer, int spawns, bool hold_worker) : held(hold_worker) {
    server.route("POST", "/v1/messages", [this, worker_answer, spawns](const HttpRequest& r) {
      auto parsed = json::parse(r.body);
      if (!parsed) return HttpResponse::json(400, R"({"error":"unreadable body"})");
      const auto* system = parsed->find("system");
      const std::string sys = system && system->is_string() ? system->as_string() : "";
      if (sys.find("You are the Orchestrator") == std::string::npos) {
        std::unique_lock lock(mutex);
        worker_systems.push_back(sys);
        released.wait(lock, [this] { return !held; });
        return worker_answer;
      }
      const std::string result = testkit::last_tool_result(*parsed);
      if (result.starts_with("Agent spawned for task")) return text("An agent is writing the notes.");
      if (const auto at = result.find("- ID: "); at != std::string::npos) {
        const std::string id = result.substr(at + 6, result.find('\n', at) - at - 6);
        {
          std::lock_guard lock(mutex);
          created_id = id;
        }
        std::string calls;
        for (int i = 0; i < spawns; ++i) {
          calls += (calls.empty() ? "" : ",") +
                   tool_use("tu-spawn-" + std::to_string(i), "spawn_agent",
                            R"({"task_id":")" + id + R"(","instructions":")" + kInstructions + R"("})");
        }
        return message(calls, "tool_use");
      }
      return message(
          tool_use("tu-create", "task_create", R"({"title":"Write the release notes","description":"Notes for 0.3.4"})"),
          "tool_use");
    });
  }
  ~Api() { release(); }
  void release() {
    std::lock_guard lock(mutex);
    held = false;
    released.notify_all();
  }
  testkit::HttpServer server;
  std::mutex mutex;
  std::condition_variable released;
  bool held;
  std::string created_id;
  std::vector<std::string> worker_systems;
};

struct Case {
  const char* name;
  HttpResponse worker_answer;
  bool project;                // a registered project the agent can work in
  const char* status;          // of the stored task at the end
  const char* summary_prefix;  // of AgentReportComplete; none without an agent
  const char* board_status;    // start of the agent's status on mission control at the end
  int spawns = 1;              // spawn_agent calls on the task in one answer
  // what the agent's run used, as the board sums it: the stand-in's answer
  // counts 3 tokens in and 2 out, at the model's price
  const char* used = R"("total_cost_usd":0.0,"total_tokens":0)";
};

const char* const kOneAnswerUsed = R"("total_cost_usd":0.000039,"total_tokens":5)";

// The agents on mission control of the session, each as
// "id name|role|status|current task" with the status as JSON text; the
// board's summary after them.
std::vector<std::string> mission_board(const protocol::WsResponse& r) {
  const auto* b = r.get_if<protocol::MissionControlStateData>();
  if (b == nullptr) return {"not a board: " + std::string(protocol::response_variant_name(r.kind))};
  std::vector<std::string> out;
  const auto agents = json::parse(b->agents);
  if (!agents) return {"unreadable agents: " + b->agents};
  for (const json::Value& a : agents->as_array()) {
    auto field = [&](const char* name) {
      const json::Value* v = a.find(name);
      return v == nullptr ? std::string("(none)") : v->is_string() ? v->as_string() : json::to_string(*v);
    };
    out.push_back(field("id") + " " + field("name") + "|" + field("role") + "|" + json::to_string(*a.find("status")) +
                  "|" + field("current_task"));
  }
  out.push_back(b->summary);
  return out;
}

TEST(DelegationDaemon, TheTurnSpawnsAnAgentOnItsStoredTaskAndForwardsItsReports) {
  const Case cases[] = {
      {"the agent answers", text("done"), true, "completed", "done", R"("Done")", 1, kOneAnswerUsed},
      // every end lets the agent go, a failed one included
      {"the provider refuses the agent",
       HttpResponse::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"no"}})"), true,
       "failed",
       "Agent loop error: ", R"({"Error":{"message":"Model completion failed: Anthropic API error (400 Bad Request): )"},
      // no agent works in the daemon's own folder
      {"no project folder", text("done"), false, "pending", nullptr, nullptr},
      // one agent per task: the agent is held at its model call (so it
      // runs) until the second request for its task has been skipped
      {"spawned twice while its agent runs", text("done"), true, "completed", "done", R"("Done")", 2, kOneAnswerUsed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api api(c.worker_answer, c.spawns, c.spawns > 1);
    testkit::TempDir project;
    Daemon::HomeFiles files{{".corvanta/providers.json",
                             R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
                             R"("name":"Anthropic","api_key":"sk-ant-test","model":"claude-sonnet-4-5"}}})"}};
    if (c.project) {
      files[".corvanta/project_registry.json"] =
          R"({"version":"1.0.0","projects":{"p1":{"id":"p1","name":"P","path":")" + project.path().string() +
          R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}})";
    }
    auto d = Daemon::with_home_files(
        files, Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.server.url()}, {"ANTHROPIC_API_KEY", "sk-ant-test"}}});
    auto ws = d->authenticated();
    int next = 0;
    auto call = [&](const std::string& kind, const std::string& data) {
      return std::get<protocol::WsResponse>(d->request(*ws, "r" + std::to_string(++next), kind, data).payload);
    };
    ASSERT_EQ(call("Subscribe", R"({"channels":[{"channel":"Session","id":"s1"},{"channel":"System"}]})").kind,
              protocol::ResponseKind::Ok);
    ASSERT_EQ(call("SendChatMessage", R"({"session_id":"s1","content":"write the release notes","role":"user"})").kind,
              protocol::ResponseKind::Ok);

    // the turn's end and the agent's reports come in any order among themselves
    const bool agent_expected = c.summary_prefix != nullptr;
    bool turn_ended = false;
    std::string reply;
    std::vector<protocol::AgentReportProgressData> progress;
    std::optional<protocol::AgentReportCompleteData> complete;
    // the last state mission control announced for the agent, and all of them
    std::vector<std::string> announced;
    auto board_ended = [&] {
      return !announced.empty() && (announced.back() == "completed" || announced.back().starts_with("failed"));
    };
    int approved = 0;
    while (!turn_ended || (agent_expected && (!complete || !board_ended()))) {
      auto m = d->next_event(*ws);
      ASSERT_TRUE(m) << "turn ended: " << turn_ended << ", reports: " << progress.size()
                     << ", mission control's announcements: " << announced.size() << "\n"
                     << d->program().output();
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      if (const auto* asked = e.data.get_if<protocol::ApprovalRequiredData>()) {
        EXPECT_EQ(asked->action_type, "spawn_agent");
        ASSERT_EQ(call("ApproveAction", R"({"action_id":")" + asked->action_id + R"("})").kind,
                  protocol::ResponseKind::Ok);
        if (++approved == c.spawns && c.spawns > 1) {
          EXPECT_TRUE(d->program().wait_for_line("' already has agent agent-", Daemon::kWait));
          // the agent is held at its model call: mission control of the
          // session names it, working on the task the turn created
          const auto held = mission_board(call("GetMissionControl", R"({"session_id":"s1"})"));
          ASSERT_EQ(held.size(), 2u) << held.front();
          std::string created;
          {
            std::lock_guard lock(api.mutex);
            created = api.created_id;
          }
          EXPECT_TRUE(held[0].starts_with("agent-")) << held[0];
          EXPECT_TRUE(held[0].ends_with(R"( Write the release notes|Coder|"Working"|)" + created)) << held[0];
          EXPECT_EQ(held[1], R"({"total_agents":1,"active_agents":1,"total_tasks":1,"tasks_by_column":{"InProgress":1},)"
                             R"("total_cost_usd":0.0,"total_tokens":0})");
          api.release();
        }
      }
      if (const auto* chunk = e.data.get_if<protocol::ChatChunkData>()) reply += chunk->chunk;
      if (const auto* err = e.data.get_if<protocol::ChatError>()) ADD_FAILURE() << err->message;
      if (e.kind == EventKind::ChatMessageComplete) turn_ended = true;
      if (const auto* p = protocol::record_of<EventKind::AgentReportProgress>(e)) {
        EXPECT_FALSE(complete) << "progress after the end: " << p->message;
        progress.push_back(*p);
      }
      if (const auto* r = protocol::record_of<EventKind::AgentReportComplete>(e)) complete = *r;
      if (const auto* m = protocol::record_of<EventKind::MissionAgentStatusChanged>(e)) announced.push_back(m->status);
    }
    EXPECT_NE(reply.find("An agent is writing the notes."), std::string::npos) << reply;
    std::string task_id;
    {
      std::lock_guard lock(api.mutex);
      task_id = api.created_id;
      // the agent ran with the instructions spawn_agent stored on the task
      if (agent_expected) {
        ASSERT_FALSE(api.worker_systems.empty());
        EXPECT_EQ(api.worker_systems.front(), kInstructions);
      }
    }
    ASSERT_FALSE(task_id.empty());
    auto task = [&] {
      const auto got = call("GetTask", R"({"task_id":")" + task_id + R"("})");
      const auto* t = got.get_if<protocol::TaskData>();
      EXPECT_NE(t, nullptr) << protocol::response_variant_name(got.kind);
      return t ? t->task : protocol::TaskInfo{};
    };
    auto spawned_rows = [&] {
      const auto audit = call("GetTaskAuditLog", R"({"task_id":")" + task_id + R"("})");
      const auto* log = audit.get_if<protocol::TaskAuditLogData>();
      EXPECT_NE(log, nullptr) << protocol::response_variant_name(audit.kind);
      std::vector<protocol::TaskAuditLogEntry> out;
      if (log) {
        for (const auto& entry : log->entries)
          if (entry.action == "agent_spawned") out.push_back(entry);
      }
      return out;
    };

    if (!agent_expected) {
      ASSERT_TRUE(d->program().wait_for_line("spawn_agent: no project folder for task '" + task_id + "'", Daemon::kWait));
      const auto t = task();
      EXPECT_EQ(t.status, c.status);
      EXPECT_EQ(t.assignee, std::nullopt);
      EXPECT_TRUE(spawned_rows().empty());
      std::lock_guard lock(api.mutex);
      EXPECT_TRUE(api.worker_systems.empty());
      continue;
    }

    const std::string agent_id = complete->agent_id;
    EXPECT_TRUE(agent_id.starts_with("agent-")) << agent_id;
    EXPECT_EQ(complete->task_id, task_id);
    EXPECT_TRUE(complete->summary.starts_with(c.summary_prefix)) << complete->summary;
    ASSERT_FALSE(progress.empty());
    for (const auto& p : progress) {
      EXPECT_EQ(p.agent_id, agent_id);
      EXPECT_EQ(p.task_id, task_id);
    }
    // the callbacks ran before each event went out: the store already says so
    const auto t = task();
    EXPECT_EQ(t.title, "Write the release notes");
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.assignee, std::optional<std::string>(agent_id));
    // the task is on the board of the session's project, with its agent
    const auto board = call("ListTasks", R"({"project_id":"p1","filter":null})");
    const auto* listed = board.get_if<protocol::TaskListData>();
    ASSERT_NE(listed, nullptr) << protocol::response_variant_name(board.kind);
    ASSERT_EQ(listed->tasks.size(), 1u);
    EXPECT_EQ(listed->tasks[0].id, task_id);
    EXPECT_EQ(listed->tasks[0].project_id, "p1");
    EXPECT_EQ(listed->tasks[0].assignee, std::optional<std::string>(agent_id));
    EXPECT_EQ(listed->tasks[0].status, c.status);
    // mission control of the session shows the agent's end, its task in Done
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.front(), "working");
    const auto ended = mission_board(call("GetMissionControl", R"({"session_id":"s1"})"));
    ASSERT_EQ(ended.size(), 2u) << ended.front();
    const std::string shown = agent_id + " Write the release notes|Coder|";
    EXPECT_TRUE(ended[0].starts_with(shown + c.board_status)) << ended[0];
    EXPECT_TRUE(ended[0].ends_with("|" + task_id)) << ended[0];
    EXPECT_EQ(ended[1], R"({"total_agents":1,"active_agents":0,"total_tasks":1,"tasks_by_column":{"Done":1},)" +
                            std::string(c.used) + "}");
    const auto rows = spawned_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].new_value, std::optional<std::string>(agent_id));
    EXPECT_EQ(rows[0].actor, std::optional<std::string>("Orchestrator"));

    // the end state let the agent go: the dispatcher soon no longer knows it
    const auto until = std::chrono::steady_clock::now() + Daemon::kWait;
    protocol::WsResponse status;
    do {
      status = call("GetAgentStatus", R"({"agent_id":")" + agent_id + R"("})");
      if (status.kind == protocol::ResponseKind::Error) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(status, protocol::error_response(404, "Agent " + agent_id + " not found", true));
  }
}

}  // namespace
