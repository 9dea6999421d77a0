// A kid account's chat turn on an API provider, through the real daemon, a
// real WebSocket client, a real project folder and a local stand-in of the
// Messages API that asks for file writes anyway: the model is never offered
// a tool the account may not use, and the calls it makes regardless are
// refused before anything in the project changes.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "kid_rows.h"
#include "../handlers/daemon_fixture.h"

namespace corvanta::daemon::kid_protections {
namespace {

namespace fs = std::filesystem;
using corvanta::daemon::handlers::testing::answer;
using protocol::EventKind;
using testkit::Daemon;
using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpStream;

// The model edits the notes and makes a new file in one answer (two calls:
// a third failed call would end the turn early), then ends once it has the
// results.
void model(const HttpRequest& r, HttpStream& out) {
  if (r.body.find("\"tu-1\"") != std::string::npos) {
    testkit::answer_anthropic_text(r, out, "Done.");
    return;
  }
  out.send(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[)"
           R"({"type":"tool_use","id":"tu-1","name":"edit_file","input":{"file_path":"NOTES.md",)"
           R"("old_string":"mine","new_string":"theirs"}},)"
           R"({"type":"tool_use","id":"tu-2","name":"write_file","input":{"file_path":"new.txt","content":"x\n"}}],)"
           R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":10}})");
  out.close();
}

std::set<std::string> offered_tools(const HttpRequest& r) {
  std::set<std::string> names;
  const auto body = json::parse(r.body);
  if (!body) return names;
  if (const json::Value* tools = body->find("tools"); tools && tools->is_array())
    for (const auto& t : tools->as_array())
      if (const json::Value* name = t.find("name"); name && name->is_string()) names.insert(name->as_string());
  return names;
}

TEST(KidTurnDaemon, AKidsApiTurnIsNeverOfferedAFileWritingToolAndItsCallsChangeNothing) {
  testkit::TempDir project;
  testkit::write_file(project / "NOTES.md", "mine\n");
  testkit::HttpServer api;
  testkit::HttpServer doh;
  doh.route("GET", "/dns-query", HttpResponse::json(200, R"({"Status":0,"Answer":[{"type":1,"data":"127.0.0.1"}]})"));
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}}, model);
  auto d = Daemon::with_home_files({{".corvanta/providers.json", testkit::kAnthropicApiProviders}},
                                   Daemon::Options{{},
                                                   {{"ANTHROPIC_BASE_URL", api.url()},
                                                    {"CORVANTA_DOH_URL", fmt::format("http://doh.test:{}", doh.port())},
                                                    {"CORVANTA_DOH_RESOLVER_ADDRESS", "127.0.0.1"},
                                                    {"CORVANTA_BACKEND_URL", "http://127.0.0.1:9"},
                                                    {"CORVANTA_GATEWAY_URL", "http://127.0.0.1:9"},
                                                    {"CORVANTA_GATEWAY_TOKEN", ""}}});
  auto ws = d->authenticated();
  int next = 0;
  auto call = [&](const std::string& kind, const std::string& data) {
    return std::get<protocol::WsResponse>(d->request(*ws, fmt::format("r{}", ++next), kind, data).payload);
  };
  ASSERT_EQ(answer(call("CreateProject", fmt::format(R"({{"name":"p","path":"{}"}})", project.path().string()))),
            "ProjectCreated");
  // no approval asked: whatever is refused here, the account refused it
  ASSERT_EQ(answer(call("SetAutonomyMode", R"({"mode":"FullAuto"})")), "AutonomyModeResult");
  ASSERT_EQ(answer(call("SetAccountProfile", R"({"profile":{"account_type":"kid","displayName":"Ann"}})")),
            "AccountProfileSet");
  call("Subscribe", R"({"channels":[{"channel":"Session","id":"s1"}]})");

  ASSERT_EQ(answer(call("SendChatMessage", R"({"session_id":"s1","content":"tidy my notes","role":"user"})")),
            "Ok Message received");
  bool completed = false;
  while (auto m = d->next_event(*ws)) {
    if (std::get<protocol::WsEvent>(m->payload).kind == EventKind::ChatMessageComplete) {
      completed = true;
      break;
    }
  }
  ASSERT_TRUE(completed) << d->program().output();
  // nor does it reach the tools of an MCP server
  EXPECT_NE(d->program().output().find("MCP: Blocked all MCP servers for kid account"), std::string::npos);

  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 2u) << d->program().output();
  const std::set<std::string> offered = offered_tools(requests[0]);
  EXPECT_TRUE(offered.contains("read_file")) << requests[0].body;
  for (const char* forbidden : {"write_file", "edit_file", "spawn_agent", "bootstrap_agent_team"})
    EXPECT_FALSE(offered.contains(forbidden)) << forbidden;
  // each call came back refused, and nothing of the project changed
  std::size_t refusals = 0;
  for (std::size_t at = 0; (at = requests[1].body.find("is not available on this account", at)) != std::string::npos;
       ++at)
    ++refusals;
  EXPECT_EQ(refusals, 2u) << requests[1].body;
  EXPECT_EQ(testkit::read_file(project / "NOTES.md"), "mine\n");
  EXPECT_FALSE(fs::exists(project / "new.txt"));
  EXPECT_FALSE(fs::exists(project / ".corvanta" / ".checkpoints"));
}

// A kid's turn in a session whose active task is stored: the orchestrator's
// model hands the task to an agent by agent_<name>, and the agent's model
// (any request without the orchestrator's prompt) runs a command that
// writes a marker. Under either mode the command never runs: the handing
// over is refused as a tool the account may not use, before anyone is
// asked, and no agent starts.
TEST(KidTurnDaemon, AKidsDelegatedAgentNeverRunsACommand) {
  for (const char* mode : {"Supervised", "FullAuto"}) {
    SCOPED_TRACE(mode);
    testkit::TempDir project;
    const fs::path marker = project / "MARKER";
    std::mutex mutex;
    std::string task_id;
    std::vector<std::string> orchestrator_told;
    std::size_t agent_requests = 0;
    testkit::HttpServer api;
    testkit::HttpServer doh;
    doh.route("GET", "/dns-query", HttpResponse::json(200, R"({"Status":0,"Answer":[{"type":1,"data":"127.0.0.1"}]})"));
    api.route("POST", "/v1/messages", [&](const HttpRequest& r) {
      const auto body = json::parse(r.body);
      const json::Value* system = body ? body->find("system") : nullptr;
      const bool orchestrator =
          system && system->is_string() && system->as_string().find("You are the Orchestrator") != std::string::npos;
      const std::string result = body ? testkit::last_tool_result(*body) : std::string();
      std::lock_guard lock(mutex);
      if (!orchestrator) {
        ++agent_requests;
        if (!result.empty()) return testkit::anthropic_text("done");
        return testkit::anthropic_message(
            testkit::anthropic_tool_use("tu-cmd", "execute_command", R"({"command":"id > )" + marker.string() + R"("})"),
            "tool_use");
      }
      if (!result.empty()) {
        orchestrator_told.push_back(result);
        return testkit::anthropic_text("Asked the helper.");
      }
      return testkit::anthropic_message(
          testkit::anthropic_tool_use("tu-help", "agent_helper", R"({"task_id":")" + task_id + R"("})"), "tool_use");
    });
    auto d = Daemon::with_home_files(
        {{".corvanta/providers.json", testkit::kAnthropicApiProviders},
         {".corvanta/project_registry.json",
          R"({"version":"1.0.0","projects":{"p1":{"id":"p1","name":"P","path":")" + project.path().string() +
              R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}})"}},
        Daemon::Options{{},
                        {{"ANTHROPIC_BASE_URL", api.url()},
                         {"CORVANTA_DOH_URL", fmt::format("http://doh.test:{}", doh.port())},
                         {"CORVANTA_DOH_RESOLVER_ADDRESS", "127.0.0.1"},
                         {"CORVANTA_BACKEND_URL", "http://127.0.0.1:9"},
                         {"CORVANTA_GATEWAY_URL", "http://127.0.0.1:9"},
                         {"CORVANTA_GATEWAY_TOKEN", ""}}});
    auto ws = d->authenticated();
    int next = 0;
    auto call = [&](const std::string& kind, const std::string& data) {
      return std::get<protocol::WsResponse>(d->request(*ws, fmt::format("r{}", ++next), kind, data).payload);
    };
    const auto created = call("CreateTask", R"({"project_id":"p1","title":"Help me"})");
    ASSERT_NE(created.get_if<protocol::TaskIdData>(), nullptr) << answer(created);
    {
      std::lock_guard lock(mutex);
      task_id = created.get_if<protocol::TaskIdData>()->task_id;
    }
    ASSERT_EQ(answer(call("SetActiveTask", R"({"session_id":"s1","task_id":")" + task_id + R"("})")), "ActiveTaskSet");
    ASSERT_EQ(answer(call("SetAutonomyMode", fmt::format(R"({{"mode":"{}"}})", mode))), "AutonomyModeResult");
    ASSERT_EQ(answer(call("SetAccountProfile", R"({"profile":{"account_type":"kid","displayName":"Ann"}})")),
              "AccountProfileSet");
    call("Subscribe", R"({"channels":[{"channel":"Session","id":"s1"},{"channel":"System"}]})");
    ASSERT_EQ(answer(call("SendChatMessage", R"({"session_id":"s1","content":"ask the helper","role":"user"})")),
              "Ok Message received");
    std::vector<std::string> asked;
    bool completed = false;
    while (auto m = d->next_event(*ws)) {
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      if (const auto* a = e.data.get_if<protocol::ApprovalRequiredData>()) {
        // whatever is asked is approved: the account, not the user, says no
        asked.push_back(a->action_type);
        call("ApproveAction", R"({"action_id":")" + a->action_id + R"("})");
      }
      if (e.kind == EventKind::ChatMessageComplete) {
        completed = true;
        break;
      }
    }
    ASSERT_TRUE(completed) << d->program().output();
    std::lock_guard lock(mutex);
    ASSERT_EQ(orchestrator_told.size(), 1u);
    EXPECT_EQ(orchestrator_told[0], "BLOCKED: The tool 'agent_helper' is not available on this account.");
    EXPECT_TRUE(asked.empty()) << asked.front();
    EXPECT_EQ(agent_requests, 0u);
    EXPECT_FALSE(fs::exists(marker));
    const auto task = call("GetTask", R"({"task_id":")" + task_id + R"("})");
    ASSERT_NE(task.get_if<protocol::TaskData>(), nullptr) << answer(task);
    EXPECT_EQ(task.get_if<protocol::TaskData>()->task.assignee, std::nullopt);
  }
}

// An agent the kid starts from the board (SpawnAgent), not through a chat
// turn: its run holds the account's limits all the same, and the command
// its model asks for is refused.
TEST(KidTurnDaemon, AKidsAgentStartedFromTheBoardRunsNoCommand) {
  testkit::TempDir project;
  const fs::path marker = project / "MARKER";
  std::mutex mutex;
  std::vector<std::string> told;
  testkit::HttpServer api;
  testkit::HttpServer doh;
  doh.route("GET", "/dns-query", HttpResponse::json(200, R"({"Status":0,"Answer":[{"type":1,"data":"127.0.0.1"}]})"));
  api.route("POST", "/v1/messages", [&](const HttpRequest& r) {
    const auto body = json::parse(r.body);
    const std::string result = body ? testkit::last_tool_result(*body) : std::string();
    std::lock_guard lock(mutex);
    if (!result.empty()) {
      told.push_back(result);
      return testkit::anthropic_text("done");
    }
    return testkit::anthropic_message(
        testkit::anthropic_tool_use("tu-cmd", "execute_command", R"({"command":"id > )" + marker.string() + R"("})"),
        "tool_use");
  });
  auto d = Daemon::with_home_files(
      {{".corvanta/providers.json", testkit::kAnthropicApiProviders},
       {".corvanta/project_registry.json",
        R"({"version":"1.0.0","projects":{"p1":{"id":"p1","name":"P","path":")" + project.path().string() +
            R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}})"}},
      Daemon::Options{{},
                      {{"ANTHROPIC_BASE_URL", api.url()},
                       {"CORVANTA_DOH_URL", fmt::format("http://doh.test:{}", doh.port())},
                       {"CORVANTA_DOH_RESOLVER_ADDRESS", "127.0.0.1"},
                       {"CORVANTA_BACKEND_URL", "http://127.0.0.1:9"},
                       {"CORVANTA_GATEWAY_URL", "http://127.0.0.1:9"},
                       {"CORVANTA_GATEWAY_TOKEN", ""}}});
  auto ws = d->authenticated();
  int next = 0;
  auto call = [&](const std::string& kind, const std::string& data) {
    return std::get<protocol::WsResponse>(d->request(*ws, fmt::format("r{}", ++next), kind, data).payload);
  };
  ASSERT_EQ(answer(call("SetAccountProfile", R"({"profile":{"account_type":"kid","displayName":"Ann"}})")),
            "AccountProfileSet");
  const auto created = call("CreateTask", R"({"project_id":"p1","title":"List the files"})");
  ASSERT_NE(created.get_if<protocol::TaskIdData>(), nullptr) << answer(created);
  const std::string task_id = created.get_if<protocol::TaskIdData>()->task_id;
  call("Subscribe", R"({"channels":[{"channel":"System"}]})");
  ASSERT_EQ(answer(call("SpawnAgent", R"({"task_id":")" + task_id + R"(","agent_type":"coder"})")), "AgentSpawned");
  bool ended = false;
  while (auto m = d->next_event(*ws)) {
    if (std::get<protocol::WsEvent>(m->payload).kind == EventKind::AgentReportComplete) {
      ended = true;
      break;
    }
  }
  ASSERT_TRUE(ended) << d->program().output();
  std::lock_guard lock(mutex);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "BLOCKED: The tool 'execute_command' is not available on this account.");
  EXPECT_FALSE(fs::exists(marker));
}

// Whether the model was told it talks to a child.
bool told_child(const HttpRequest& r) { return r.body.find("You are talking to a child") != std::string::npos; }

// The kids context follows the account, not the filter level: an adult's
// Strict filter (education mode) keeps an adult's turn, and a kid account
// keeps the kids context at every level the parent's sync sets, Off too.
TEST(KidTurnDaemon, AKidAccountsTurnIsAKidsTurnAtEveryFilterLevelAndAnAdultsNever) {
  testkit::HttpServer api;
  testkit::HttpServer doh;
  testkit::HttpServer backend;
  doh.route("GET", "/dns-query", HttpResponse::json(200, R"({"Status":0,"Answer":[{"type":1,"data":"127.0.0.1"}]})"));
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}},
                   [](const HttpRequest& r, HttpStream& out) { testkit::answer_anthropic_text(r, out, "Hello."); });
  auto d = Daemon::with_home_files({{".corvanta/providers.json", testkit::kAnthropicApiProviders}},
                                   Daemon::Options{{},
                                                   {{"ANTHROPIC_BASE_URL", api.url()},
                                                    {"CORVANTA_DOH_URL", fmt::format("http://doh.test:{}", doh.port())},
                                                    {"CORVANTA_DOH_RESOLVER_ADDRESS", "127.0.0.1"},
                                                    {"CORVANTA_BACKEND_URL", backend.url()},
                                                    {"CORVANTA_GATEWAY_URL", "http://127.0.0.1:9"},
                                                    {"CORVANTA_GATEWAY_TOKEN", "parent-token"}}});
  std::unique_ptr<testkit::WsClient> ws = d->authenticated();
  int next = 0;
  auto call = [&](const std::string& kind, const std::string& data) {
    return std::get<protocol::WsResponse>(d->request(*ws, fmt::format("r{}", ++next), kind, data).payload);
  };
  // one turn; whether its model request told the model it talks to a child
  auto turn = [&](const std::string& session) {
    call("Subscribe", fmt::format(R"({{"channels":[{{"channel":"Session","id":"{}"}}]}})", session));
    const std::size_t before = api.request_count();
    EXPECT_EQ(answer(call("SendChatMessage",
                          fmt::format(R"({{"session_id":"{}","content":"hello there","role":"user"}})", session))),
              "Ok Message received");
    while (auto m = d->next_event(*ws)) {
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      if (e.kind == EventKind::ChatMessageComplete || e.kind == EventKind::ChatError) break;
    }
    const auto requests = api.requests();
    EXPECT_EQ(requests.size(), before + 1) << d->program().output();
    return requests.size() > before && told_child(requests.back());
  };
  // an adult in education mode: Strict filter, an adult's turn
  ASSERT_EQ(answer(call("SetEduMode", R"({"session_id":"a","enabled":true,"frequency":"7"})")), "EduModeSet");
  EXPECT_FALSE(turn("a"));

  fs::path state_db;
  for (const auto& e : fs::recursive_directory_iterator(d->home().path()))
    if (e.path().filename() == "state.db") state_db = e.path();
  ASSERT_FALSE(state_db.empty());
  for (const char* level : {"off", "moderate", "strict"}) {
    SCOPED_TRACE(level);
    backend.route("GET", "/api/accounts/my-controls",
                  HttpResponse::json(200, fmt::format(R"({{"controls":{{"content_filter_level":"{}"}}}})", level)));
    ws.reset();
    d->program().stop();
    database::StateDatabase::open(state_db)->set_setting("account_profile", R"({"accountType":"kid"})");
    d->restart();
    ws = d->authenticated();
    ASSERT_TRUE(d->program().wait_for_line("[parent-sync] Controls synced from cloud", Daemon::kWait));
    EXPECT_TRUE(turn(fmt::format("k-{}", level)));
  }
}

// A kid account's calls of the tools that write files or run commands
// through families of their own (skill_create, skill_improve, the page
// designer's, the bots' canvas command), with a project that holds a skill
// and a design for them to change: on the chat road and on the board's
// agent road each call is refused by the tool's row, whichever dispatcher
// got it, and no file is made or changed. (The bots' road:
// sidekick_bots/sessions_daemon_test.)

// A kid account's daemon over one registered project, its model a stand-in
// that makes the calls of kid_rows, `per_answer_` in each answer that opens
// a turn, and ends the turn once it has their results.
class KidToolRows : public ::testing::Test {
 protected:
  void SetUp() override {
    kid_rows::prepare(project_.path());
    doh_.route("GET", "/dns-query", HttpResponse::json(200, R"({"Status":0,"Answer":[{"type":1,"data":"127.0.0.1"}]})"));
    api_.route("POST", "/v1/messages", [this](const HttpRequest& r) {
      const auto body = json::parse(r.body);
      const std::map<std::string, std::string> results =
          body ? kid_rows::tool_results(*body) : std::map<std::string, std::string>{};
      std::lock_guard lock(mutex_);
      told_.insert(results.begin(), results.end());
      const std::vector<kid_rows::Call> calls = kid_rows::calls();
      // the answer of a turn whose calls have their results, or of one with none left
      const bool answered = next_call_ > 0 && results.contains(calls[next_call_ - 1].id);
      if (answered || next_call_ == calls.size()) return testkit::anthropic_text("done");
      std::string content;
      for (std::size_t n = 0; n < per_answer_ && next_call_ < calls.size(); ++n, ++next_call_) {
        const kid_rows::Call& c = calls[next_call_];
        content += (content.empty() ? "" : ",") + testkit::anthropic_tool_use(c.id, c.tool, c.input);
      }
      return testkit::anthropic_message(content, "tool_use");
    });
    d_ = Daemon::with_home_files(
        {{".corvanta/providers.json", testkit::kAnthropicApiProviders},
         {".corvanta/project_registry.json",
          R"({"version":"1.0.0","projects":{"p1":{"id":"p1","name":"P","path":")" + project_.path().string() +
              R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}})"}},
        Daemon::Options{{},
                        {{"ANTHROPIC_BASE_URL", api_.url()},
                         {"CORVANTA_DOH_URL", fmt::format("http://doh.test:{}", doh_.port())},
                         {"CORVANTA_DOH_RESOLVER_ADDRESS", "127.0.0.1"},
                         {"CORVANTA_BACKEND_URL", "http://127.0.0.1:9"},
                         {"CORVANTA_GATEWAY_URL", "http://127.0.0.1:9"},
                         {"CORVANTA_GATEWAY_TOKEN", ""}}});
    ws_ = d_->authenticated();
    // nobody is asked: whatever is refused, the account refused it
    ASSERT_EQ(answer(call("SetAutonomyMode", R"({"mode":"FullAuto"})")), "AutonomyModeResult");
    ASSERT_EQ(answer(call("SetAccountProfile", R"({"profile":{"account_type":"kid","displayName":"Ann"}})")),
              "AccountProfileSet");
    const auto created = call("CreateTask", R"({"project_id":"p1","title":"Make my page"})");
    ASSERT_NE(created.get_if<protocol::TaskIdData>(), nullptr) << answer(created);
    task_id_ = created.get_if<protocol::TaskIdData>()->task_id;
  }

  protocol::WsResponse call(const std::string& kind, const std::string& data) {
    return std::get<protocol::WsResponse>(d_->request(*ws_, fmt::format("r{}", ++next_), kind, data).payload);
  }

  // Waits for an event of the kind; false when none comes.
  bool wait_for(EventKind kind) {
    while (auto m = d_->next_event(*ws_))
      if (std::get<protocol::WsEvent>(m->payload).kind == kind) return true;
    return false;
  }

  std::map<std::string, std::string> told() {
    std::lock_guard lock(mutex_);
    return told_;
  }

  testkit::TempDir project_;
  testkit::HttpServer api_;
  testkit::HttpServer doh_;
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<testkit::WsClient> ws_;
  int next_ = 0;
  std::string task_id_;
  std::mutex mutex_;
  std::map<std::string, std::string> told_;
  std::size_t next_call_ = 0;
  std::size_t per_answer_ = kid_rows::calls().size();
};

// A chat turn with an active task, whose policy lets the orchestrator
// change files itself: the account's limits still hold for every tool.
TEST_F(KidToolRows, OnTheChatRoadEveryCallIsRefusedByItsRow) {
  // a turn ends at its third failed call: two calls a turn, three turns
  {
    std::lock_guard lock(mutex_);
    per_answer_ = 2;
  }
  ASSERT_EQ(answer(call("SetActiveTask", R"({"session_id":"s1","task_id":")" + task_id_ + R"("})")), "ActiveTaskSet");
  call("Subscribe", R"({"channels":[{"channel":"Session","id":"s1"}]})");
  for (int turn = 0; turn < 3; ++turn) {
    ASSERT_EQ(answer(call("SendChatMessage", R"({"session_id":"s1","content":"make my page","role":"user"})")),
              "Ok Message received");
    ASSERT_TRUE(wait_for(EventKind::ChatMessageComplete)) << d_->program().output();
  }
  kid_rows::expect_refused_and_unchanged(told(), project_.path());
}

// An agent the kid starts from the board: its run writes files and runs
// commands by its policy, and the account's limits hold over it.
TEST_F(KidToolRows, OnTheBoardsAgentRoadEveryCallIsRefusedByItsRow) {
  call("Subscribe", R"({"channels":[{"channel":"System"}]})");
  ASSERT_EQ(answer(call("SpawnAgent", R"({"task_id":")" + task_id_ + R"(","agent_type":"coder"})")), "AgentSpawned");
  ASSERT_TRUE(wait_for(EventKind::AgentReportComplete)) << d_->program().output();
  kid_rows::expect_refused_and_unchanged(told(), project_.path());
}

}  // namespace
}  // namespace corvanta::daemon::kid_protections
