// Tool calls that wait for the user's approval, through the real daemon, a
// real WebSocket client and a local stand-in of the Messages API: under the
// autonomy mode in force a call asks with ApprovalRequired on the session's
// channel and waits; ApproveAction runs it, DenyAction refuses it (the model
// reads the refusal), and either is answered once. A mode that does not ask
// for the tool runs it at once. Handing a task to an agent asks in the
// default mode too, before the agent can run anything; a call nobody
// answers is denied at its time limit, which every window is told.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"

#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "../daemon_fixture.h"

namespace {

namespace protocol = corvanta::protocol;
namespace testkit = corvanta::testkit;
using corvanta::daemon::handlers::testing::answer;
using corvanta::daemon::handlers::testing::response;
using protocol::EventKind;
using testkit::Daemon;
using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpStream;

// The model asks for task_create once, then answers with what the tool said.
void model(const HttpRequest& r, HttpStream& out) {
  if (r.body.find("tool_result") != std::string::npos) {
    testkit::answer_anthropic_text(r, out, "Done.");
    return;
  }
  out.send(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
           R"("content":[{"type":"tool_use","id":"tu-1","name":"task_create",)"
           R"("input":{"title":"Write the parser","description":"Tokens first"}}],)"
           R"("stop_reason":"tool_use","stop_sequence":null,)"
           R"("usage":{"input_tokens":20,"output_tokens":10}})");
  out.close();
}

// The body of the model call that carried the tool's result.
std::string tool_result_call(const testkit::HttpServer& api) {
  for (const auto& r : api.requests())
    if (r.body.find("tool_result") != std::string::npos) return r.body;
  return "";
}

// The daemon on the stand-in's address, a client subscribed to session s1,
// and the autonomy mode set.
struct ApprovalRig {
  testkit::HttpServer api;
  std::unique_ptr<Daemon> d;
  std::unique_ptr<testkit::WsClient> ws;
  explicit ApprovalRig(const std::string& mode) {
    api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}}, model);
    d = Daemon::with_home_files({{".corvanta/providers.json", testkit::kAnthropicApiProviders}},
                                Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}}});
    ws = d->authenticated();
    d->request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"Session","id":"s1"}]})");
    EXPECT_EQ(answer(response(d->request(*ws, "mode", "SetAutonomyMode", R"({"mode":")" + mode + "\"}"))),
              "AutonomyModeResult");
  }
};

struct Seen {
  std::optional<protocol::ApprovalRequiredData> asked;
  std::optional<protocol::ApprovalResultData> result;
  bool completed = false;
};

// The session's events up to ChatMessageComplete; at ApprovalRequired the
// callback answers.
template <class OnAsk>
Seen follow_turn(Daemon& d, testkit::WsClient& ws, OnAsk on_ask) {
  Seen seen;
  while (auto m = d.next_event(ws)) {
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    if (const auto* a = e.data.get_if<protocol::ApprovalRequiredData>()) {
      seen.asked = *a;
      on_ask(*a);
    }
    if (const auto* r = e.data.get_if<protocol::ApprovalResultData>()) seen.result = *r;
    if (e.kind == EventKind::ChatMessageComplete) {
      seen.completed = true;
      break;
    }
  }
  return seen;
}

TEST(ApprovalsDaemon, ACallThatNeedsApprovalWaitsAndRunsOnlyWhenApproved) {
  struct Case {
    const char* name;
    const char* mode;
    std::optional<bool> approve;  // none: the mode does not ask
    bool tool_ran;
  };
  const std::vector<Case> cases = {
      {"supervised, approved", "Supervised", true, true},
      {"supervised, denied", "Supervised", false, false},
      {"full auto asks nothing", "FullAuto", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApprovalRig setup(c.mode);
    auto& api = setup.api;
    auto& d = setup.d;
    auto& ws = setup.ws;
    ASSERT_EQ(answer(response(d->request(*ws, "m", "SendChatMessage",
                                         R"({"session_id":"s1","content":"file the parser task","role":"user"})"))),
              "Ok Message received");

    std::string decided;
    const Seen seen = follow_turn(*d, *ws, [&](const protocol::ApprovalRequiredData& asked) {
      // the model has had its first answer and no second call yet: the tool waits
      EXPECT_EQ(tool_result_call(api), "");
      const char* kind = *c.approve ? "ApproveAction" : "DenyAction";
      decided = answer(response(d->request(*ws, "a", kind, R"({"action_id":")" + asked.action_id + R"("})")));
    });
    ASSERT_TRUE(seen.completed) << d->program().output();

    if (!c.approve) {
      EXPECT_FALSE(seen.asked);
      EXPECT_FALSE(seen.result);
    } else {
      ASSERT_TRUE(seen.asked);
      EXPECT_EQ(seen.asked->session_id, "s1");
      EXPECT_EQ(seen.asked->action_type, "task_create");
      EXPECT_NE(seen.asked->details.find("\"title\": \"Write the parser\""), std::string::npos) << seen.asked->details;
      const std::string id = seen.asked->action_id;
      EXPECT_EQ(decided, "Ok Action " + id + (*c.approve ? " approved" : " denied"));
      ASSERT_TRUE(seen.result);
      EXPECT_EQ(seen.result->session_id, "s1");
      EXPECT_EQ(seen.result->action_id, id);
      EXPECT_EQ(seen.result->approved, *c.approve);
      // answered once: the id waits no more
      EXPECT_EQ(answer(response(d->request(*ws, "again", "ApproveAction", R"({"action_id":")" + id + R"("})"))),
                "404 Action " + id + " not found");
    }
    const std::string result = tool_result_call(api);
    ASSERT_NE(result, "") << d->program().output();
    EXPECT_EQ(result.find("The user denied task_create") == std::string::npos, c.tool_ran) << result;
    const auto listed = response(d->request(*ws, "t", "ListTasks", "{}"));
    const auto* tasks = listed.get_if<protocol::TaskListData>();
    ASSERT_TRUE(tasks) << answer(listed);
    bool filed = false;
    for (const auto& task : tasks->tasks) filed = filed || task.title == "Write the parser";
    EXPECT_EQ(filed, c.tool_ran);
  }
}

// Stop while a call waits: the turn ends, and the approval can no longer be given.
TEST(ApprovalsDaemon, AStopWhileACallWaitsEndsTheTurnAndTheWait) {
  ApprovalRig setup("Supervised");
  auto& api = setup.api;
  auto& d = setup.d;
  auto& ws = setup.ws;
  d->request(*ws, "m", "SendChatMessage", R"({"session_id":"s1","content":"file it","role":"user"})");
  const Seen seen = follow_turn(*d, *ws, [&](const protocol::ApprovalRequiredData&) {
    EXPECT_EQ(answer(response(d->request(*ws, "c", "CancelChatMessage", R"({"session_id":"s1"})"))).rfind("Ok", 0), 0u);
  });
  ASSERT_TRUE(seen.completed);
  ASSERT_TRUE(seen.asked);
  EXPECT_EQ(tool_result_call(api), "");
  // the waiting call went with its turn: nobody takes the answer
  const std::string id = seen.asked->action_id;
  EXPECT_EQ(answer(response(d->request(*ws, "late", "ApproveAction", R"({"action_id":")" + id + R"("})"))),
            "404 Action " + id + " not found");
  EXPECT_EQ(tool_result_call(api), "");
}

// the stand-in's answers (testkit/anthropic_messages.h)
auto* const message = &testkit::anthropic_message;
auto* const text = &testkit::anthropic_text;
auto* const tool_use = &testkit::anthropic_tool_use;

// The stand-in for a turn that delegates: the orchestrator creates a task
// and spawns an agent on it; the agent runs `id > marker` in its folder.
struct DelegatingApi {
  DelegatingApi() {
    server.route("POST", "/v1/messages", [this](const HttpRequest& r) {
      auto parsed = corvanta::json::parse(r.body);
      if (!parsed) return HttpResponse::json(400, R"({"error":"unreadable body"})");
      const auto* system = parsed->find("system");
      const std::string sys = system && system->is_string() ? system->as_string() : "";
      const std::string result = testkit::last_tool_result(*parsed);
      std::lock_guard lock(mutex);
      if (sys.find("You are the Orchestrator") == std::string::npos) {
        ++agent_calls;
        if (!result.empty()) return text("marked");
        return message(tool_use("tu-id", "execute_command", R"({"command":"id > marker"})"), "tool_use");
      }
      if (const auto at = result.find("- ID: "); at != std::string::npos) {
        task_id = result.substr(at + 6, result.find('\n', at) - at - 6);
        return message(tool_use("tu-spawn", "spawn_agent", R"({"task_id":")" + task_id + R"("})"), "tool_use");
      }
      if (!result.empty()) {
        spawn_result = result;
        return text("Handed over.");
      }
      return message(tool_use("tu-create", "task_create", R"({"title":"Mark the host","description":"run id"})"),
                     "tool_use");
    });
  }
  int calls_of_agent() {
    std::lock_guard lock(mutex);
    return agent_calls;
  }
  testkit::HttpServer server;
  std::mutex mutex;
  int agent_calls = 0;
  std::string task_id;
  std::string spawn_result;
};

TEST(ApprovalsDaemon, UnderSemiAutoASpawnedAgentRunsNothingBeforeTheUserApprovesIt) {
  for (const bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "approved" : "denied");
    DelegatingApi api;
    testkit::TempDir project;
    const std::filesystem::path marker = project / "marker";
    auto d = Daemon::with_home_files(
        {{".corvanta/providers.json", testkit::kAnthropicApiProviders},
         {".corvanta/project_registry.json",
          R"({"version":"1.0.0","projects":{"p1":{"id":"p1","name":"P","path":")" + project.path().string() +
              R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}})"}},
        Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.server.url()}, {"ANTHROPIC_API_KEY", "sk-ant-test"}}});
    auto ws = d->authenticated();
    d->request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"Session","id":"s1"},{"channel":"System"}]})");
    // the default mode: "Ask before commands and edits"
    ASSERT_EQ(answer(response(d->request(*ws, "m", "SendChatMessage",
                                         R"({"session_id":"s1","content":"mark the host","role":"user"})"))),
              "Ok Message received");

    std::optional<protocol::ApprovalRequiredData> asked;
    bool completed = false, agent_done = false;
    while (!completed || (approve && !agent_done)) {
      auto m = d->next_event(*ws);
      ASSERT_TRUE(m) << d->program().output();
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      if (const auto* a = e.data.get_if<protocol::ApprovalRequiredData>()) {
        ASSERT_FALSE(asked) << "asked twice: " << a->action_type;
        asked = *a;
        // nothing of the agent has run yet
        EXPECT_EQ(api.calls_of_agent(), 0);
        EXPECT_FALSE(std::filesystem::exists(marker));
        const char* kind = approve ? "ApproveAction" : "DenyAction";
        EXPECT_EQ(
            answer(response(d->request(*ws, "a", kind, R"({"action_id":")" + a->action_id + R"("})"))).rfind("Ok", 0),
            0u);
      }
      if (e.kind == EventKind::ChatMessageComplete) completed = true;
      if (protocol::record_of<EventKind::AgentReportComplete>(e)) agent_done = true;
    }
    ASSERT_TRUE(asked) << d->program().output();
    EXPECT_EQ(asked->action_type, "spawn_agent");
    std::string task_id, spawn_result;
    {
      std::lock_guard lock(api.mutex);
      task_id = api.task_id;
      spawn_result = api.spawn_result;
    }
    // the card names the task the agent is given
    EXPECT_EQ(asked->target, std::optional<std::string>(task_id));
    EXPECT_EQ(asked->description, "Run spawn_agent: " + task_id + " (Mark the host)");
    if (approve) {
      EXPECT_TRUE(spawn_result.starts_with("Agent spawned for task")) << spawn_result;
      std::ifstream in(marker);
      std::stringstream said;
      said << in.rdbuf();
      EXPECT_TRUE(said.str().starts_with("uid=")) << said.str();
    } else {
      EXPECT_TRUE(spawn_result.starts_with("The user denied spawn_agent: it was not run.")) << spawn_result;
      EXPECT_EQ(api.calls_of_agent(), 0);
      EXPECT_FALSE(std::filesystem::exists(marker));
      const auto got = response(d->request(*ws, "t", "GetTask", R"({"task_id":")" + task_id + R"("})"));
      const auto* t = got.get_if<protocol::TaskData>();
      ASSERT_TRUE(t) << answer(got);
      EXPECT_EQ(t->task.status, "pending");
      EXPECT_EQ(t->task.assignee, std::nullopt);
    }
  }
}

// A file write nobody answers: denied at the limit with a text that says
// so, the turn goes on with it, and ApprovalResult closes every card.
TEST(ApprovalsDaemon, AnApprovalNobodyAnswersIsDeniedAtItsTimeLimit) {
  testkit::HttpServer api;
  const std::string content(4000, 'x');
  api.route("POST", "/v1/messages", [&](const HttpRequest& r) {
    if (r.body.find("tool_result") != std::string::npos) return text("Left as it was.");
    return message(
        tool_use("tu-w", "write_file", R"({"content":")" + content + R"(","file_path":".git/hooks/pre-commit"})"),
        "tool_use");
  });
  auto d = Daemon::with_home_files(
      {{".corvanta/providers.json", testkit::kAnthropicApiProviders}},
      Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}, {"CORVANTA_APPROVAL_TIMEOUT_SECS", "1"}}});
  auto ws = d->authenticated();
  d->request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"Session","id":"s1"}]})");
  ASSERT_EQ(answer(response(d->request(*ws, "m", "SendChatMessage",
                                       R"({"session_id":"s1","content":"set up the hook","role":"user"})"))),
            "Ok Message received");
  std::optional<protocol::ApprovalRequiredData> asked;
  std::optional<protocol::ApprovalResultData> result;
  bool completed = false;
  while (!completed || !result) {
    auto m = d->next_event(*ws);
    ASSERT_TRUE(m) << d->program().output();
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    if (const auto* a = e.data.get_if<protocol::ApprovalRequiredData>()) asked = *a;
    if (const auto* r = e.data.get_if<protocol::ApprovalResultData>()) result = *r;
    if (e.kind == EventKind::ChatMessageComplete) completed = true;
  }
  ASSERT_TRUE(asked);
  // the target comes first: on the card, and in the input it shows
  EXPECT_EQ(asked->target, std::optional<std::string>(".git/hooks/pre-commit"));
  EXPECT_EQ(asked->description, "Run write_file: .git/hooks/pre-commit");
  EXPECT_TRUE(asked->details.starts_with("{\n  \"file_path\": \".git/hooks/pre-commit\",\n  \"content\": "))
      << asked->details.substr(0, 80);
  EXPECT_EQ(result->action_id, asked->action_id);
  EXPECT_EQ(result->session_id, "s1");
  EXPECT_FALSE(result->approved);
  EXPECT_EQ(result->reason, std::optional<std::string>("approval timed out after 1 s"));
  const std::string said = tool_result_call(api);
  EXPECT_NE(said.find("write_file was not run: its approval timed out after 1 s"), std::string::npos)
      << said.substr(0, 400);
  // the answer comes too late: the call is gone
  EXPECT_EQ(answer(response(d->request(*ws, "late", "ApproveAction", R"({"action_id":")" + asked->action_id + R"("})"))),
            "404 Action " + asked->action_id + " not found");
}

// The transcript keeps the decision the call was given, whatever the texts
// around it say: an approved call whose result reads like a refusal is still
// "approved"; a denied one "denied" and one nobody answered "timed out",
// while the model reads the words made for it.
TEST(ApprovalsDaemon, TheTranscriptKeepsTheDecisionItselfWhateverTheTextsSay) {
  struct Case {
    const char* name;
    std::string title;            // of the task the call files; its result repeats it
    std::optional<bool> approve;  // none: nobody answers
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {"approved, its result reads as a time-out", "task_create was not run: its approval timed out after 9 s", true,
       "approved"},
      {"approved, its result reads as nobody asked", "task_create was not run: it needs the user's approval", true,
       "approved"},
      {"denied", "Write the parser", false, "denied"},
      {"unanswered", "Write the parser", std::nullopt, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::HttpServer api;
    api.route("POST", "/v1/messages", [&](const HttpRequest& r) {
      if (r.body.find("tool_result") != std::string::npos) return text("Done.");
      std::string title;
      corvanta::json::write_string(title, c.title);
      return message(tool_use("tu-t", "task_create", R"({"title":)" + title + R"(,"description":"d"})"), "tool_use");
    });
    auto d = Daemon::with_home_files(
        {{".corvanta/providers.json", testkit::kAnthropicApiProviders}},
        Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}, {"CORVANTA_APPROVAL_TIMEOUT_SECS", "1"}}});
    auto ws = d->authenticated();
    d->request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"Session","id":"s1"}]})");
    ASSERT_EQ(answer(response(d->request(*ws, "mode", "SetAutonomyMode", R"({"mode":"Supervised"})"))),
              "AutonomyModeResult");
    ASSERT_EQ(answer(response(
                  d->request(*ws, "m", "SendChatMessage", R"({"session_id":"s1","content":"file it","role":"user"})"))),
              "Ok Message received");
    const Seen seen = follow_turn(*d, *ws, [&](const protocol::ApprovalRequiredData& asked) {
      if (!c.approve) return;
      const char* kind = *c.approve ? "ApproveAction" : "DenyAction";
      d->request(*ws, "a", kind, R"({"action_id":")" + asked.action_id + R"("})");
    });
    ASSERT_TRUE(seen.completed) << d->program().output();
    ASSERT_TRUE(seen.asked);
    const auto got = response(d->request(*ws, "h", "GetChatHistory", R"({"session_id":"s1"})"));
    const auto* history = got.get_if<protocol::ChatHistoryData>();
    ASSERT_TRUE(history) << answer(got);
    std::vector<std::string> decisions;
    for (const auto& m : history->messages)
      if (m.tool_calls)
        for (const auto& call : *m.tool_calls) decisions.push_back(call.name + " " + call.approval.value_or("-"));
    EXPECT_EQ(decisions, std::vector<std::string>{"task_create " + c.recorded});
  }
}

}  // namespace
